"use strict";
// Opens an exported speed-test history (a file: address, the first argument's "url") in headless
// Chromium and prints what the page holds: its title, the heading, how many elements a script could
// have made (img, script, iframe), whether a dialog opened, and every row's cell texts.
const puppeteer = require(process.env.QUARN_PUPPETEER);

(async () => {
  const config = JSON.parse(process.argv[2]);
  const out = {};
  const browser = await puppeteer.launch({
    executablePath: process.env.QUARN_CHROMIUM,
    headless: true,
    args: ["--no-sandbox"],
  });
  try {
    const page = await browser.newPage();
    let dialogs = 0;
    page.on("dialog", async (d) => {
      dialogs += 1;
      await d.dismiss();
    });
    await page.goto(config.url, { waitUntil: "load" });
    const seen = await page.evaluate(() => ({
      title: document.title,
      heading: document.querySelector("h1") ? document.querySelector("h1").textContent : "",
      made: String(document.querySelectorAll("img, script, iframe, svg").length),
      headers: JSON.stringify(Array.from(document.querySelectorAll("th")).map((th) => th.textContent)),
      rows: JSON.stringify(
        Array.from(document.querySelectorAll("tr"))
          .filter((tr) => tr.querySelector("td"))
          .map((tr) => Array.from(tr.querySelectorAll("td")).map((td) => td.textContent)),
      ),
    }));
    Object.assign(out, seen);
    out.dialogs = String(dialogs);
  } catch (e) {
    out.error = String(e);
  } finally {
    await browser.close();
  }
  console.log("\n" + JSON.stringify(out));
})();
