"use strict";
// One package of one file sent by the uploader page in headless Chromium: prints the seconds from
// "Send package" to the done panel, when its parts began and ended, and the page's JS heap (CDP
// Performance.getMetrics) before the send and at its end, as one JSON line.
const puppeteer = require(process.env.QUARN_PUPPETEER);

(async () => {
  const config = JSON.parse(process.argv[2]);
  const browser = await puppeteer.launch({
    executablePath: process.env.QUARN_CHROMIUM, headless: true, userDataDir: config.profile,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"],
  });
  const page = await browser.newPage();
  const cdp = await page.target().createCDPSession();
  await cdp.send("Performance.enable");
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const m = await cdp.send("Performance.getMetrics");
    return m.metrics.find((x) => x.name === "JSHeapUsedSize").value;
  };
  await page.goto(config.url, { waitUntil: "domcontentloaded" });
  await page.waitForFunction(() => !document.getElementById("form").hidden, { polling: 20, timeout: 60000 });
  const input = await page.$("#pick-files");
  await input.uploadFile(config.file);
  const before = await heap();
  const clicked = await page.evaluate(() => performance.now());
  const started = Date.now();
  await page.click("#send");
  await page.waitForFunction(() => !document.getElementById("done").hidden || document.getElementById("prog-err").textContent,
                             { polling: 20, timeout: 0 });
  const seconds = (Date.now() - started) / 1000;
  const failed = await page.$eval("#prog-err", (e) => e.textContent);
  const after = await heap();
  // The parts' span from the document's resource timing: the first part's start to the last one's
  // reply, and how many requests opened a connection of their own.
  const span = await page.evaluate((clicked) => {
    const entries = performance.getEntriesByType("resource");
    const parts = entries.filter((e) => new URL(e.name).pathname.endsWith("/upload/part"));
    if (parts.length === 0) return { partsFrom: 0, partsTo: 0, requests: entries.length, connections: 0 };
    return {
      partsFrom: (Math.min(...parts.map((e) => e.startTime)) - clicked) / 1000,
      partsTo: (Math.max(...parts.map((e) => e.responseEnd)) - clicked) / 1000,
      requests: entries.length,
      connections: entries.filter((e) => e.connectEnd > e.connectStart).length,
    };
  }, clicked);
  await browser.close();
  process.stdout.write("\n" + JSON.stringify({ seconds, before, after, failed, ...span }) + "\n");
})().catch((e) => { process.stdout.write("\n" + JSON.stringify({ failed: String(e) }) + "\n"); process.exit(1); });
