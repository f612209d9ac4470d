"use strict";
// The page's part traffic without the page: one file's `File.slice` parts sent from headless
// Chromium, `slots` at once, by XMLHttpRequest (with or without an upload progress listener) or by
// fetch() with the Blob as body, to `target` followed by the part's number. Prints the seconds from
// the first request to the last reply, the document's requests by path and how many of them opened
// a connection, as one JSON line, or the first failure.
const puppeteer = require(process.env.QUARN_PUPPETEER);

(async () => {
  const config = JSON.parse(process.argv[2]);
  const browser = await puppeteer.launch({
    executablePath: process.env.QUARN_CHROMIUM, headless: true, userDataDir: config.profile,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking"].concat(config.args || []),
  });
  const page = await browser.newPage();
  await page.setBypassCSP(true);
  await page.goto(config.origin, { waitUntil: "domcontentloaded" });
  const input = await page.evaluateHandle(() => {
    const e = document.createElement("input");
    e.type = "file";
    document.documentElement.appendChild(e);
    return e;
  });
  await input.uploadFile(config.file);
  const reply = await page.evaluate(async (input, c) => {
    const file = input.files[0];
    const count = Math.ceil(file.size / c.part);
    const send = (n) => {
      const body = file.slice(n * c.part, Math.min(file.size, (n + 1) * c.part));
      const url = c.target + n;
      const headers = { "X-Quarn-Size": String(body.size) };
      if (c.method === "fetch")
        return fetch(url, { method: "PUT", body, headers }).then((r) => r.text().then(() => r.status), () => 0);
      return new Promise((resolve) => {
        const x = new XMLHttpRequest();
        x.open("PUT", url);
        for (const name of Object.keys(headers)) x.setRequestHeader(name, headers[name]);
        if (c.method === "xhr") x.upload.onprogress = () => {};
        x.onload = () => resolve(x.status);
        x.onerror = () => resolve(0);
        x.send(body);
      });
    };
    let next = 0;
    let failed = "";
    const worker = async () => {
      for (let n; (n = next++) < count;) {
        const status = await send(n);
        if (status !== 200 && !failed) failed = "part " + n + ": status " + status;
      }
    };
    const started = performance.now();
    const workers = [];
    for (let i = 0; i < c.slots; i++) workers.push(worker());
    await Promise.all(workers);
    const seconds = (performance.now() - started) / 1000;
    // Requests that opened a connection of their own, and every request the document made, so a
    // dropped keep-alive or a preflight shows.
    const entries = performance.getEntriesByType("resource");
    const connections = entries.filter((e) => e.connectEnd > e.connectStart).length;
    const requests = {};
    for (const e of entries) {
      const path = new URL(e.name).pathname;
      requests[path] = (requests[path] || 0) + 1;
    }
    return { seconds, failed, requests, connections };
  }, input, config);
  await browser.close();
  process.stdout.write("\n" + JSON.stringify(reply) + "\n");
})().catch((e) => { process.stdout.write("\n" + JSON.stringify({ failed: String(e) }) + "\n"); process.exit(1); });
