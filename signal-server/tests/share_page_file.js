"use strict";
// A password-protected file share: the gate, refused without the password and with a wrong one,
// then the file downloaded with the right one.
const { run } = require("./share_page_driver.js");

run(async (s, config) => {
  const out = {};
  await s.open(config.url);
  const page = s.page;
  out.gate = String(await s.visible("#gate"));
  await s.step(() => page.click("#unlock"));
  out.emptyGate = String(await s.visible("#gate"));
  out.emptyContent = String(await s.visible("#content"));
  await page.type("#pass", "nope");
  await s.step(() => page.click("#unlock"));
  out.wrongGate = String(await s.visible("#gate"));
  out.wrongContent = String(await s.visible("#content"));
  out.wrongError = await s.text("#gate-err");
  await page.$eval("#pass", (e) => { e.value = ""; });
  await page.type("#pass", config.password);
  await s.step(() => page.click("#unlock"));
  out.content = String(await s.visible("#content"));
  out.file = await s.download("#content a.primary");
  return out;
});
