"use strict";
// A whole package through the folder picker with a cookie planted for the origin: the summary of
// what was taken and skipped, then the send to its done panel, the most engine requests that were
// outstanding at once, and each row's last label.
const { run } = require("./portal_page_driver.js");

run(async (s, config) => {
  const out = {};
  await s.open(config.url, { cookie: "c00k1e" });
  out.view = await s.shown();
  await s.choose("#pick-folders", [config.folder]);
  out.count = await s.text("#sum-count");
  out.skip = await s.text("#sum-skip");
  out.listed = await s.page.$$eval("#files li", (rows) => rows.map((r) => r.querySelector(".n").textContent + " " +
                                                             r.querySelector(".s").textContent).sort().join("|"));
  await s.send();
  await s.settled();
  out.progErr = await s.text("#prog-err");
  out.doneH = await s.text("#done-h");
  out.doneP = await s.text("#done-p");
  out.rows = await s.page.$$eval("#rows .st", (rows) => Array.from(new Set(rows.map((r) => r.textContent))).join("|"));
  out.most = String(await s.page.evaluate(() => window.__engine.most));
  out.bar = await s.page.$eval("#bar", (e) => e.getAttribute("aria-valuenow"));
  return out;
});
