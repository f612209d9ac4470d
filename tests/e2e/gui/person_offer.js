"use strict";
// The daemon's page offers a folder to the window's person: it claims its @handle, offers
// config.folder to config.to once the window is up ("offered"), confirms the security code the
// window's acceptance brings, and ends when the C++ test has checked the bytes ("received").
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { trace, notices } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");
const P = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/people_steps.js");

run(async (s, config) => {
  const out = {};
  await s.open();
  await P.openPeople(s);
  trace("page up");
  await P.claim(s, config.handle);
  await P.offerTo(s, config, "@" + config.to, [config.folder], "folders");
  await s.handshake("offered");
  const asked = await P.sasDialog(s);
  out.code = asked.code;
  await s.shot("person-offer-code");
  await P.answerSas(s, "Codes match");
  await s.handshake("received");
  out.notices = (await notices(s)).join("\n");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
