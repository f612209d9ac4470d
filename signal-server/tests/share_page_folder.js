"use strict";
// A password-protected folder share: the gate, an empty, a wrong and the right password, the
// listing, a sub-folder and back, and a file and the sub-folder's archive downloaded.
const { run } = require("./share_page_driver.js");

run(async (s, config) => {
  const out = {};
  const listing = () => s.page.$$eval(".entry", (rows) => rows.map((r) => r.querySelector(".n").textContent + "|" +
                                                            r.querySelector(".s").textContent).join("\n"));
  await s.open(config.url);
  const page = s.page;
  out.gate = String(await s.visible("#gate"));
  out.focus = await page.evaluate(() => document.activeElement && document.activeElement.id);

  await s.step(() => page.click("#unlock"));
  out.emptyGate = String(await s.visible("#gate"));
  out.emptyError = await s.text("#gate-err");

  await page.type("#pass", "nope");
  await s.step(() => page.click("#unlock"));
  out.wrongError = await s.text("#gate-err");

  await page.$eval("#pass", (e) => { e.value = ""; });
  await page.type("#pass", config.password);
  await s.step(() => page.keyboard.press("Enter"));
  out.content = String(await s.visible("#content"));
  out.rootCrumbs = await s.text(".crumbs");
  out.rootListing = await listing();

  await s.step(() => page.evaluate((name) => {
    Array.from(document.querySelectorAll(".entry.dir button")).find((b) => b.textContent === name).click();
  }, config.sub));
  out.subCrumbs = await s.text(".crumbs");
  out.subHero = await s.text(".hero .name");
  out.subListing = await listing();
  out.file = await s.download(".entry.file a.dl");
  out.zip = await s.download("#content a.primary");

  await s.step(() => page.click("#content button.back"));
  out.backCrumbs = await s.text(".crumbs");
  return out;
});
