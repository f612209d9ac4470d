"use strict";
// The page's part traffic without the page: one file's `File.slice` parts sent from headless
// Chromium, `slots` at once, by XMLHttpRequest (with or without an upload progress listener) or by
// fetch() with the Blob as body, to `target` followed by the part's number. Prints the seconds from
// the first request to the last reply, the document's requests by path and how many of them opened
// a connection, the median time from a part's last byte sent to its reply (with the listener), and
// the browser's busiest threads in that time, as one JSON line, or the first failure.
const fs = require("fs");
const puppeteer = require(process.env.QUARN_PUPPETEER);

// CPU seconds so far of every thread of the browser's processes (those started with `profile`),
// keyed by process type and thread name, from /proc.
function browserThreads(profile) {
  const ticks = new Map();
  for (const pid of fs.readdirSync("/proc").filter((d) => /^[0-9]+$/.test(d))) {
    let cmdline;
    try { cmdline = fs.readFileSync(`/proc/${pid}/cmdline`, "utf8"); } catch (e) { continue; }
    if (!cmdline.includes(profile)) continue;
    const type = (/--type=([a-z-]+)/.exec(cmdline) || [null, "browser"])[1];
    const sub = (/--utility-sub-type=([a-zA-Z.]+)/.exec(cmdline) || [null, ""])[1];
    let tasks = [];
    try { tasks = fs.readdirSync(`/proc/${pid}/task`); } catch (e) { continue; }
    for (const tid of tasks) {
      try {
        const name = fs.readFileSync(`/proc/${pid}/task/${tid}/comm`, "utf8").trim();
        const stat = fs.readFileSync(`/proc/${pid}/task/${tid}/stat`, "utf8");
        const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
        ticks.set(`${sub || type} ${name} ${tid}`, (Number(fields[11]) + Number(fields[12])) / 100);
      } catch (e) { /* the thread ended */ }
    }
  }
  return ticks;
}

// The busiest threads over a span, as shares of one core.
function busiest(before, after, seconds) {
  const rows = [];
  for (const [key, t] of after) rows.push([key.replace(/ [0-9]+$/, ""), (t - (before.get(key) || 0)) / seconds]);
  rows.sort((a, b) => b[1] - a[1]);
  return rows.slice(0, 5).map(([name, share]) => `${name} ${Math.round(share * 100)} %`);
}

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
  const cpuBefore = browserThreads(config.profile);
  const wall = Date.now();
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
        let sent = 0;
        if (c.method === "xhr") {
          x.upload.onprogress = () => {};
          x.upload.onload = () => { sent = performance.now(); };
        }
        x.onload = () => {
          if (sent) tails.push(performance.now() - sent);
          resolve(x.status);
        };
        x.onerror = () => resolve(0);
        x.send(body);
      });
    };
    // With a progress listener: the time from a body's last byte sent to its reply, per part.
    const tails = [];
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
    tails.sort((a, b) => a - b);
    const tailMs = tails.length ? Math.round(tails[tails.length >> 1]) : 0;
    return { seconds, failed, requests, connections, tailMs };
  }, input, config);
  reply.threads = busiest(cpuBefore, browserThreads(config.profile), (Date.now() - wall) / 1000);
  await browser.close();
  process.stdout.write("\n" + JSON.stringify(reply) + "\n");
})().catch((e) => { process.stdout.write("\n" + JSON.stringify({ failed: String(e) }) + "\n"); process.exit(1); });
