"use strict";
// The page is up at the gate when its hub stops; the next submission cannot reach it.
const { run } = require("./share_page_driver.js");

run(async (s, config) => {
  const out = {};
  await s.open(config.url);
  out.before = String(await s.visible("#gate"));
  await s.handshake("stopped");
  await s.step(() => s.page.click("#unlock"));
  out.view = String(await s.visible("#status"));
  out.status = await s.text("#status-line");
  out.bad = String(await s.page.$eval("#status", (e) => e.classList.contains("bad")));
  return out;
});
