"use strict";
// What the share page's browser scripts have in common: the distribution's Chromium started
// headless through puppeteer-core, a page with the visitor's languages, an optional fake clock
// for timers, a log of every request it makes, its policy violations and dialogs, a download
// folder, and a wait for the page's next metadata answer. A script prints one flat JSON object of
// texts as its last line; the C++ test judges it.
const fs = require("fs");
const puppeteer = require(process.env.QUARN_PUPPETEER);

function instrument(languages, fakeTimers) {
  const realSetTimeout = window.setTimeout.bind(window);
  window.__answers = 0;
  window.__violations = [];
  const settled = () => realSetTimeout(() => { window.__answers++; }, 0);
  const realFetch = window.fetch.bind(window);
  window.fetch = (...args) => realFetch(...args).catch((e) => { settled(); throw e; });
  const realJson = Response.prototype.json;
  Response.prototype.json = function () {
    const p = realJson.call(this);
    p.then(settled, settled);
    return p;
  };
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push(e.violatedDirective + " " + e.blockedURI);
  });
  if (languages) {
    Object.defineProperty(Navigator.prototype, "languages", { get: () => languages.slice() });
    Object.defineProperty(Navigator.prototype, "language", { get: () => languages[0] });
  }
  if (fakeTimers) {
    // Timers the page sets wait here until the test fires them.
    const timers = new Map();
    let next = 1;
    window.setTimeout = (fn, delay) => { const id = next++; timers.set(id, { fn, delay: Number(delay) || 0 }); return id; };
    window.clearTimeout = (id) => { timers.delete(id); };
    window.__timers = {
      pending: () => Array.from(timers.values()).map((t) => t.delay),
      fire: () => {
        const due = Array.from(timers.entries());
        for (const [id, t] of due) { timers.delete(id); t.fn(); }
        return due.length;
      },
    };
  }
}

class Session {
  constructor(browser, languages, downloadDir) {
    this.browser = browser;
    this.page = null;
    this.languages = languages;
    this.downloadDir = downloadDir;
    this.requests = [];
    this.dialogs = [];
    this.seen = [];
    this.downloads = new Map();
  }

  // A fresh page with the visitor's languages and, when asked, the fake timers; waits for the
  // first metadata answer.
  async open(url, options = {}) {
    await this.collect();
    this.page = await this.browser.newPage();
    const page = this.page;
    page.on("request", (r) => {
      const h = r.headers();
      this.requests.push({ method: r.method(), url: r.url(), pass: h["x-quarn-share-pass"], cookie: h["cookie"] });
    });
    page.on("dialog", (d) => { this.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
    await page.evaluateOnNewDocument(instrument, options.languages || this.languages || null, !!options.fakeTimers);
    await page.goto(url, { waitUntil: "domcontentloaded" });
    await this.answers(1);
  }

  count() { return this.page.evaluate(() => window.__answers); }
  async answers(n) {
    await this.page.waitForFunction((m) => window.__answers >= m, { polling: 20, timeout: 60000 }, n);
  }
  // Runs the action and waits until the page has handled the metadata answer it causes.
  async step(action) {
    const before = await this.count();
    await action();
    await this.answers(before + 1);
  }

  // Tells the test that the page reached `name` and waits until the test has done its part.
  async handshake(name) {
    fs.writeFileSync(this.sync + "/" + name + ".ready", "");
    while (!fs.existsSync(this.sync + "/" + name + ".go")) await new Promise((r) => setTimeout(r, 20));
  }

  text(selector) { return this.page.$eval(selector, (e) => e.textContent); }
  visible(selector) { return this.page.$eval(selector, (e) => !e.closest("[hidden]")); }

  // Clicks a link that the browser downloads; resolves to the saved file's path.
  async download(selector) {
    const done = new Promise((resolve) => { this.onDownload = resolve; });
    await this.page.click(selector);
    return done;
  }

  // Every request as one line: method, URL, then the password header and any cookie.
  log() {
    return this.requests.map((r) => [r.method, r.url, "pass=" + (r.pass === undefined ? "-" : r.pass),
                                      "cookie=" + (r.cookie === undefined ? "-" : r.cookie)].join(" ")).join("\n");
  }
  // Closes the page, keeping its policy violations.
  async collect() {
    if (!this.page) return;
    this.seen.push(...(await this.page.evaluate(() => window.__violations)));
    await this.page.close();
    this.page = null;
  }
  async violations() {
    await this.collect();
    return this.seen.join("\n");
  }
}

async function launch(config) {
  const browser = await puppeteer.launch({
    executablePath: process.env.QUARN_CHROMIUM,
    headless: true,
    userDataDir: config.profile,
    args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
  });
  const downloadDir = config.downloads;
  const s = new Session(browser, config.languages, downloadDir);
  s.sync = config.sync;
  if (downloadDir) {
    fs.mkdirSync(downloadDir, { recursive: true });
    const cdp = await browser.target().createCDPSession();
    cdp.on("Browser.downloadWillBegin", (e) => s.downloads.set(e.guid, e.suggestedFilename));
    cdp.on("Browser.downloadProgress", (e) => {
      if (e.state === "completed" && s.onDownload) s.onDownload(downloadDir + "/" + s.downloads.get(e.guid));
    });
    await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: downloadDir, eventsEnabled: true });
  }
  return s;
}

// Runs one script: body(session, config) resolves to the flat object of observations.
function run(body) {
  const config = JSON.parse(process.argv[2]);
  let session = null;
  (async () => {
    session = await launch(config);
    const out = await body(session, config);
    out.requests = session.log();
    out.violations = await session.violations();
    out.dialogs = session.dialogs.join("\n");
    await session.browser.close();
    process.stdout.write("\n" + JSON.stringify(out) + "\n");
  })().catch(async (e) => {
    process.stdout.write("\n" + JSON.stringify({ error: String(e && e.stack || e) }) + "\n");
    if (session) await session.browser.close().catch(() => {});
    process.exit(1);
  });
}

module.exports = { run };
