"use strict";
// A folder that is still receiving its only file, with the page's timers held: the waiting card,
// the single pending reload however many reloads ran, and the listing once the upload completed.
const { run } = require("./share_page_driver.js");

run(async (s, config) => {
  const out = {};
  await s.open(config.url, { fakeTimers: true });
  const page = s.page;
  const pending = () => page.evaluate(() => window.__timers.pending().join(","));
  const fire = () => s.step(() => page.evaluate(() => { window.__timers.fire(); }));
  out.view = String(await s.visible("#status"));
  out.waiting = await s.text("#status-line");
  out.progress = await s.text("#status-detail");
  out.clock = String(await page.$eval("#status-icon", (e) => e.querySelector("svg") !== null &&
                                                         document.getElementById("status").classList.contains("wait")));
  const timers = [await pending()];
  for (let i = 0; i < 3; i++) {
    await fire();
    timers.push(await pending());
  }
  out.timers = timers.join(";");
  await s.handshake("uploaded");
  await fire();
  out.content = String(await s.visible("#content"));
  out.listing = await page.$$eval(".entry .n", (rows) => rows.map((r) => r.textContent).join("|"));
  out.after = await pending();
  return out;
});
