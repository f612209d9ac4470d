"use strict";
// What the uploader page's browser scripts have in common: the distribution's Chromium started
// headless through puppeteer-core, a page with the sender's languages, optional fake timers and
// clock put in before the page's own script, a count of the engine's outstanding requests, a log
// of every request with the headers the network really sent (cookies included), policy violations
// and dialogs, and request interception through the protocol's Fetch domain. A script prints one
// flat JSON object of texts as its last line; the C++ test judges it.
const fs = require("fs");
const puppeteer = require(process.env.QUARN_PUPPETEER);

function instrument(languages, fakeTimers) {
  // Metadata answers the page has handled: counted just after its own handler ran.
  const realSetTimeout = window.setTimeout.bind(window);
  window.__answers = 0;
  const settled = () => realSetTimeout(() => { window.__answers++; }, 0);
  const realFetch = window.fetch.bind(window);
  window.fetch = (...args) => realFetch(...args).catch((e) => { settled(); throw e; });
  const realJson = Response.prototype.json;
  Response.prototype.json = function () {
    const p = realJson.call(this);
    p.then(settled, settled);
    return p;
  };
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push(e.violatedDirective + " " + e.blockedURI);
  });
  if (languages) {
    Object.defineProperty(Navigator.prototype, "languages", { get: () => languages.slice() });
    Object.defineProperty(Navigator.prototype, "language", { get: () => languages[0] });
  }
  // The engine's requests outstanding at once, as the page itself sees them.
  window.__engine = { now: 0, most: 0 };
  const engineRoute = /\/(file|upload\/(init|part|status|complete))\?|\/(upload\/(init|complete))$/;
  const open = XMLHttpRequest.prototype.open;
  // Counted off at the request's end, before any handler of the page can start the next one.
  XMLHttpRequest.prototype.open = function (method, url) {
    this.__engine = engineRoute.test(String(url));
    if (this.__engine) {
      this.addEventListener("readystatechange", () => {
        if (this.readyState === 4 && this.__counted) {
          this.__counted = false;
          window.__engine.now--;
        }
      });
    }
    return open.apply(this, arguments);
  };
  const send = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.send = function () {
    if (this.__engine) {
      this.__counted = true;
      window.__engine.now++;
      window.__engine.most = Math.max(window.__engine.most, window.__engine.now);
    }
    return send.apply(this, arguments);
  };
  if (fakeTimers) {
    // Timers and intervals the page sets wait here until the test fires them; the clock moves
    // only when the test moves it.
    const timers = new Map();
    let next = 1;
    let clock = Date.now();
    Date.now = () => clock;
    window.setTimeout = (fn, delay) => { const id = next++; timers.set(id, { fn, delay: Number(delay) || 0, every: false }); return id; };
    window.setInterval = (fn, delay) => { const id = next++; timers.set(id, { fn, delay: Number(delay) || 0, every: true }); return id; };
    window.clearTimeout = window.clearInterval = (id) => { timers.delete(id); };
    window.__timers = {
      pending: (every) => Array.from(timers.values()).filter((t) => t.every === !!every).map((t) => t.delay),
      // Fires the one-shot timers pending now; intervals stay.
      fire: () => {
        const due = Array.from(timers.entries()).filter(([, t]) => !t.every);
        for (const [id, t] of due) { timers.delete(id); t.fn(); }
        return due.length;
      },
      tick: (ms) => {
        clock += ms;
        for (const t of Array.from(timers.values())) if (t.every) t.fn();
      },
    };
  }
}

class Session {
  constructor(browser, config) {
    this.browser = browser;
    this.config = config;
    this.page = null;
    this.requests = [];
    this.dialogs = [];
    this.seen = [];
    this.rules = [];
  }

  // A fresh page; `options`: languages, fakeTimers, cookie (planted for the origin first) and
  // intercept (Fetch patterns whose pauses go to `onPaused`).
  async open(url, options = {}) {
    await this.collect();
    this.page = await this.browser.newPage();
    const page = this.page;
    const cdp = await page.target().createCDPSession();
    this.cdp = cdp;
    const byId = new Map();
    await cdp.send("Network.enable");
    cdp.on("Network.requestWillBeSent", (e) => {
      const early = byId.get(e.requestId);
      const entry = { method: e.request.method, url: e.request.url, headers: e.request.headers,
                      extra: early && early.pendingExtra ? early.pendingExtra : null };
      byId.set(e.requestId, entry);
      this.requests.push(entry);
    });
    cdp.on("Network.requestWillBeSentExtraInfo", (e) => {
      const entry = byId.get(e.requestId);
      if (entry) entry.extra = e.headers;
      else byId.set(e.requestId, { pendingExtra: e.headers });
    });
    cdp.on("Network.responseReceived", (e) => {
      const entry = byId.get(e.requestId);
      if (entry) entry.status = e.response.status;
    });
    cdp.on("Network.loadingFailed", (e) => {
      const entry = byId.get(e.requestId);
      if (entry) entry.failed = e.errorText || "failed";
    });
    page.on("dialog", (d) => { this.dialogs.push(d.message()); d.dismiss().catch(() => {}); });
    if (options.cookie) await page.setCookie({ name: "planted", value: options.cookie, url });
    if (options.intercept) {
      cdp.on("Fetch.requestPaused", (e) => {
        Promise.resolve(options.onPaused(e, cdp)).catch(() => {});
      });
      await cdp.send("Fetch.enable", { patterns: options.intercept });
    }
    await page.evaluateOnNewDocument(instrument, options.languages || this.config.languages || ["en-US"], !!options.fakeTimers);
    await page.goto(url, { waitUntil: "domcontentloaded" });
    await this.answers(1);
  }

  count() { return this.page.evaluate(() => window.__answers); }
  async answers(n) { await this.until((m) => window.__answers >= m, n); }
  // Runs the action and waits until the page has handled the metadata answer it causes.
  async step(action) {
    const before = await this.count();
    await action();
    await this.answers(before + 1);
  }

  // Polls from here rather than in the page, whose timers may be held. A wait that goes on says
  // what it waits for on standard error, which a script killed for its time shows in the test.
  async until(fn, arg) {
    const began = Date.now();
    let told = false;
    while (!(await this.page.evaluate(fn, arg))) {
      if (!told && Date.now() - began > 20000) {
        told = true;
        // With the requests that have no reply yet, and what the file rows say.
        const open = this.requests.filter((r) => r.status === undefined && !r.failed).map((r) => r.method + " " + r.url.replace(/^https?:\/\/[^/]+/, ""));
        const rows = await this.page.evaluate(() => Array.from(document.querySelectorAll("#rows .st"), (r) => r.textContent).join("|")).catch(() => "?");
        console.error(`still waiting after 20 s for: ${String(fn).replace(/\s+/g, " ").slice(0, 200)}\n` +
                      `  no reply yet: ${open.slice(0, 12).join(", ") || "none"}\n  rows: ${rows}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  shown() {
    return this.page.evaluate(() => ["status", "gate", "form", "progress", "done"]
                                        .filter((id) => !document.getElementById(id).hidden).join(","));
  }
  text(selector) { return this.page.$eval(selector, (e) => e.textContent); }

  // Tells the test that the page reached `name` and waits until the test has done its part.
  async handshake(name) {
    fs.writeFileSync(this.config.sync + "/" + name + ".ready", "");
    while (!fs.existsSync(this.config.sync + "/" + name + ".go")) await new Promise((r) => setTimeout(r, 20));
  }

  // Chooses `paths` in the folder picker (a folder) or the file picker (files).
  async choose(selector, paths) {
    const input = await this.page.$(selector);
    await input.uploadFile(...paths);
  }
  // Sends the package and waits until the page leaves the form (or shows a form error).
  async send() {
    await this.page.click("#send");
    await this.until(() => document.getElementById("form").hidden || document.getElementById("form-err").textContent !== "");
  }
  // Waits for the done panel or the progress panel's error line.
  async settled() {
    await this.until(() => !document.getElementById("done").hidden || document.getElementById("prog-err").textContent !== "" ||
                           !document.getElementById("gate").hidden || document.getElementById("form-err").textContent !== "");
  }

  // Every request as one line: method, URL, the password header and the cookie as sent, the
  // reply's status ("-" when none came) and, for one that failed, the network's reason.
  log() {
    const header = (r, name) => {
      const all = Object.assign({}, r.headers || {}, r.extra || {});
      for (const key of Object.keys(all)) if (key.toLowerCase() === name) return all[key];
      return "-";
    };
    return this.requests.filter((r) => r.url)
        .map((r) => [r.method, r.url, "pass=" + header(r, "x-quarn-portal-pass"), "cookie=" + header(r, "cookie"),
                     "status=" + (r.status === undefined ? "-" : r.status)]
                        .concat(r.failed ? ["failed=" + r.failed] : []).join(" "))
        .join("\n");
  }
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
  return new Session(browser, config);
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
