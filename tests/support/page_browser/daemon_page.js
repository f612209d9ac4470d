"use strict";
// The daemon page's driver: headless Chromium on a daemon's entry URL with the visitor's languages,
// colour scheme and width, optional fake timers (the page's waits of a second or more wait until
// the test fires them; `fakeFrom` lowers that bound), a log of every request with its CSRF header, the page's console errors,
// policy violations and dialogs, answers rewritten through CDP where a test asks for it, and
// screenshots. A script calls `run` with its steps; they give a flat object of texts, printed as
// the last line for the C++ test to judge.
const fs = require("fs");
const path = require("path");
const puppeteer = require(process.env.QUARN_PUPPETEER);

function instrument(options) {
  window.__violations = [];
  // How many of the page's sockets have opened, for a script that waits until the page listens.
  window.__socketsOpened = 0;
  const NativeSocket = window.WebSocket;
  window.WebSocket = class extends NativeSocket {
    constructor(...args) {
      super(...args);
      this.addEventListener("open", () => { window.__socketsOpened += 1; });
    }
  };
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push(e.violatedDirective + " " + e.blockedURI);
  });
  if (options.languages) {
    const languages = options.languages;
    Object.defineProperty(Navigator.prototype, "languages", { get: () => languages.slice() });
    Object.defineProperty(Navigator.prototype, "language", { get: () => languages[0] });
  }
  if (options.fakeTimers) {
    const realSetTimeout = window.setTimeout.bind(window);
    const realClearTimeout = window.clearTimeout.bind(window);
    const timers = new Map();
    const from = options.fakeFrom ?? 1000;
    let next = 1e6;
    window.setTimeout = (fn, delay, ...args) => {
      if (!(Number(delay) >= from)) return realSetTimeout(fn, delay, ...args);
      const id = next++;
      timers.set(id, { fn, delay: Number(delay) });
      return id;
    };
    window.clearTimeout = (id) => {
      if (!timers.delete(id)) realClearTimeout(id);
    };
    window.__timers = {
      pending: () => Array.from(timers.values()).map((t) => t.delay),
      // Every held timer, or all but those of the delay `except`.
      fire: (except) => {
        const due = Array.from(timers.entries()).filter(([, t]) => t.delay !== except);
        for (const [id, t] of due) {
          timers.delete(id);
          t.fn();
        }
        return due.length;
      },
    };
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The daemon origins this run's pages opened, and the routes of theirs the daemon answered (a
// refusal, a guard test's foreign page say, reached nothing): "METHOD /path". A page that ran its
// script opened the event socket, which Chromium does not list among its requests.
const opened = new Set();
const reached = new Set();
// Requests whose answer a test wrote through CDP: the daemon never answered them.
const answeredHere = new Set();
function noteRoute(response) {
  if (response.status() >= 400 || answeredHere.has(response.request().id)) return;
  let url;
  try {
    url = new URL(response.url());
  } catch (e) {
    return;
  }
  if (!opened.has(url.origin)) return;
  reached.add(response.request().method() + " " + url.pathname);
  if (url.pathname === "/app.js") reached.add("GET /api/events");
}

class DaemonPage {
  constructor(browser, config) {
    this.browser = browser;
    this.config = config;
    this.page = null;
    this.requests = [];
    this.responses = [];
    this.consoleErrors = [];
    this.pageErrors = [];
    this.dialogs = [];
  }

  // options: url (the entry URL by default), languages, colorScheme ("light" or "dark"), width,
  // fakeTimers and fakeFrom, blankMeta (the served page's token removed), csrfAnswer (the body
  // /api/csrf answers instead: {member: value}), settingsLocked (GET /api/settings answers 423),
  // answers ({path: {status, body, method}}: what the daemon answered replaced), hold (a path whose
  // POSTs wait before they reach the daemon until `release`).
  async open(options = {}) {
    const page = await this.browser.newPage();
    this.page = page;
    page.setDefaultTimeout(180000);
    page.on("request", (r) => {
      this.requests.push({ method: r.method(), url: r.url(), csrf: r.headers()["x-quarn-csrf"], body: r.postData() ?? "" });
    });
    page.on("response", (r) => {
      this.responses.push({ url: r.url(), status: r.status() });
      noteRoute(r);
    });
    page.on("console", (m) => {
      if (m.type() === "error") this.consoleErrors.push({ text: m.text(), url: m.location()?.url ?? "" });
    });
    page.on("pageerror", (e) => this.pageErrors.push(String(e)));
    page.on("dialog", (d) => {
      this.dialogs.push(d.message());
      d.dismiss().catch(() => {});
    });
    await page.setViewport({ width: options.width ?? 1280, height: options.height ?? 900 });
    await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: options.colorScheme ?? "light" }]);
    if (options.blankMeta || options.csrfAnswer || options.settingsLocked || options.answers || options.hold) await this.rewrite(options);
    await page.evaluateOnNewDocument(instrument, { languages: options.languages ?? null, fakeTimers: !!options.fakeTimers, fakeFrom: options.fakeFrom });
    opened.add(new URL(options.url ?? this.config.entry).origin);
    await page.goto(options.url ?? this.config.entry, { waitUntil: "domcontentloaded" });
    await this.ready();
  }

  async rewrite(options) {
    const cdp = await this.page.createCDPSession();
    this.cdp = cdp;
    this.held = [];
    const patterns = [{ urlPattern: "*", requestStage: "Response" }];
    if (options.hold) patterns.push({ urlPattern: "*" + options.hold, requestStage: "Request" });
    await cdp.send("Fetch.enable", { patterns });
    cdp.on("Fetch.requestPaused", async (ev) => {
      const url = new URL(ev.request.url);
      if (ev.responseStatusCode === undefined && ev.responseErrorReason === undefined) {
        if (options.hold && url.pathname === options.hold && ev.request.method === "POST") this.held.push(ev.requestId);
        else await cdp.send("Fetch.continueRequest", { requestId: ev.requestId }).catch(() => {});
        return;
      }
      const headers = ev.responseHeaders ?? [];
      let status = ev.responseStatusCode;
      let body = null;
      const answer = options.answers?.[url.pathname];
      try {
        if (answer && (!answer.method || answer.method === ev.request.method)) {
          status = answer.status ?? 200;
          body = answer.body;
        } else if (options.blankMeta && ev.resourceType === "Document" && status === 200) {
          const got = await cdp.send("Fetch.getResponseBody", { requestId: ev.requestId });
          const text = got.base64Encoded ? Buffer.from(got.body, "base64").toString("utf8") : got.body;
          body = text.replace(/(<meta name="quarn-csrf" content=")[^"]*(">)/, "$1$2");
        } else if (options.csrfAnswer && url.pathname === "/api/csrf" && status === 200) {
          body = JSON.stringify(options.csrfAnswer);
        } else if (options.settingsLocked && url.pathname === "/api/settings" && ev.request.method === "GET") {
          status = 423;
          body = '{"locked":true}';
        }
      } catch {
        body = null;
      }
      if (body === null) {
        await cdp.send("Fetch.continueResponse", { requestId: ev.requestId }).catch(() =>
          cdp.send("Fetch.continueRequest", { requestId: ev.requestId }).catch(() => {}));
        return;
      }
      if (ev.networkId) answeredHere.add(ev.networkId);
      const kept = headers.filter((h) => !/^(content-length|content-type)$/i.test(h.name));
      const type = answer?.contentType ?? (/json|csrf|settings/.test(url.pathname) || answer ? "application/json" : "text/html; charset=utf-8");
      kept.push({ name: "content-type", value: type });
      await cdp
        .send("Fetch.fulfillRequest", { requestId: ev.requestId, responseCode: status, responseHeaders: kept, body: Buffer.from(body).toString("base64") })
        .catch(() => {});
    });
  }

  // Lets the held requests go on to the daemon; gives how many there were.
  async release() {
    const held = this.held ?? [];
    this.held = [];
    for (const id of held) await this.cdp.send("Fetch.continueRequest", { requestId: id }).catch(() => {});
    return held.length;
  }

  // The page has drawn its frame (or one of its whole-page states).
  async ready() {
    await this.page.waitForFunction(
      () => !document.querySelector(".boot") && !document.querySelector(".panel-loading"),
      { polling: 50 },
    );
  }

  text() {
    return this.page.evaluate(() => document.body.innerText);
  }

  // Waits until `predicate(text of the page)` holds, as a string of JS over `t`.
  async waitText(fragment) {
    await this.page.waitForFunction((f) => document.body.innerText.includes(f), { polling: 50 }, fragment);
  }

  async waitRequest(match, count = 1) {
    const deadline = Date.now() + 180000;
    for (;;) {
      const found = this.requests.filter(match);
      if (found.length >= count) return found;
      if (Date.now() > deadline) throw new Error("no such request: " + match.toString());
      await sleep(20);
    }
  }

  // Tells the C++ test that this step is reached and waits until it has done its part (each side
  // makes a file in the config's sync folder).
  async handshake(name) {
    const dir = this.config.sync;
    fs.writeFileSync(path.join(dir, name + ".ready"), "");
    const go = path.join(dir, name + ".go");
    const deadline = Date.now() + 120000;
    while (!fs.existsSync(go)) {
      if (Date.now() > deadline) throw new Error("the test did not answer " + name);
      await sleep(20);
    }
  }

  pendingTimers() {
    return this.page.evaluate(() => window.__timers.pending());
  }
  fireTimers(except) {
    return this.page.evaluate((x) => window.__timers.fire(x), except ?? null);
  }

  // Calls a function of one of the page's own modules, with JSON arguments.
  call(module, name, ...args) {
    return this.page.evaluate(
      async (m, n, a) => {
        const mod = await import("/ui/" + m);
        return mod[n](...a);
      },
      module,
      name,
      args,
    );
  }

  async shot(name) {
    const dir = this.config.shots;
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, name + ".png");
    await this.page.screenshot({ path: file, fullPage: true });
    return file;
  }

  // The faults every test checks: requests that leave the daemon, a CSRF header where it does not
  // belong or missing where it does, policy violations, console errors and exceptions.
  async faults(token) {
    const origin = new URL(this.config.entry).origin;
    const out = [];
    for (const r of this.requests) {
      if (!r.url.startsWith(origin + "/") && !r.url.startsWith("data:")) out.push("foreign request " + r.url);
      const changing = r.method === "POST" || r.method === "DELETE";
      if (changing && r.csrf !== token) out.push(`${r.method} ${r.url} carries csrf ${r.csrf}`);
      if (!changing && r.csrf !== undefined) out.push(`${r.method} ${r.url} carries a csrf header`);
    }
    const violations = this.page ? await this.page.evaluate(() => window.__violations ?? []).catch(() => []) : [];
    for (const v of violations) out.push("policy violation " + v);
    // Chromium logs every refusal the page reads (a 404 it shows as a notice, say) as a console
    // error of its own; those are answers, not faults of the page's script.
    for (const e of this.consoleErrors) {
      const answered = /^Failed to load resource: the server responded with a status of \d+/.test(e.text);
      const placeholder = /\/api\/events' failed: .*Unexpected response code: 501/.test(e.text);
      if (!answered && !placeholder) out.push("console error " + e.text + " " + e.url);
    }
    for (const e of this.pageErrors) out.push("exception " + e);
    for (const d of this.dialogs) out.push("dialog " + d);
    return out;
  }
}

// With config.routeLog set, the routes the pages reached, one per line, into a file of that folder
// of its own: scripts/route_coverage reads them all.
function writeRouteLog(config) {
  if (!config.routeLog) return;
  try {
    fs.mkdirSync(config.routeLog, { recursive: true });
    const name = path.basename(process.argv[1] ?? "script", ".js") + "-" + process.pid + ".txt";
    fs.writeFileSync(path.join(config.routeLog, name), Array.from(reached).sort().join("\n") + "\n");
  } catch (e) {
    // The log is a report's input; a run never fails for it.
  }
}

// A headless Chromium; `profile`: a user-data folder of its own (one per daemon: the daemon's
// cookie is per host without its port, so two daemons in one profile would overwrite each
// other's), `args`: more switches (--host-resolver-rules, say), `browser`: a program that starts
// Chromium in a network namespace of that user's, whose debugging port this side cannot reach, so
// the two talk over a pipe.
function launch({ profile, args, browser } = {}) {
  return puppeteer.launch({
    executablePath: browser || process.env.QUARN_CHROMIUM,
    pipe: !!browser,
    headless: true,
    userDataDir: profile || undefined,
    // A page answered through CDP counts as public to Chromium, which would then refuse its socket
    // to the loopback daemon.
    args: ["--no-sandbox", "--disable-gpu", "--font-render-hinting=none",
      "--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests,PrivateNetworkAccessSendPreflights",
      ...(args ?? [])],
  });
}

// A page of a further user, in a browser of its own: `user` holds that user's entry, profile and
// browser switches; the browser is closed as the run ends.
const extraBrowsers = [];
async function otherUser(config, user) {
  const browser = await launch({ profile: user.profile, args: user.browserArgs, browser: user.browser });
  extraBrowsers.push(browser);
  return new DaemonPage(browser, { ...config, ...user });
}

// Runs `steps(session, config)` against the config of the command line and prints its texts;
// config.profile, config.browserArgs and config.browser go to the browser.
async function run(steps) {
  const config = JSON.parse(process.argv[2]);
  const browser = await launch({ profile: config.profile, args: config.browserArgs, browser: config.browser });
  const session = new DaemonPage(browser, config);
  let result;
  try {
    result = await steps(session, config);
  } catch (e) {
    // The steps the script had taken (tests/support/page_browser/transfer_steps.js notes them).
    const taken = (globalThis.quarnSteps ?? []).slice(-12);
    const stack = String(e && e.stack ? e.stack : e);
    const cut = stack.indexOf("\n");
    result = { error: cut < 0 || !taken.length ? stack : stack.slice(0, cut) + "\nsteps:\n" + taken.join("\n") + stack.slice(cut) };
    // What the page showed when the script gave up, beside its other shots.
    if (config.shots) await session.shot("failed-step").catch(() => {});
  }
  writeRouteLog(config);
  // A request held through CDP can keep the close from ending; the result goes out all the same.
  const closing = [browser, ...extraBrowsers].map((b) => b.close().catch(() => {}));
  await Promise.race([Promise.all(closing), sleep(20000)]);
  console.log("\n" + JSON.stringify(result));
  process.exit(0);
}

// Opens the menu `menu` inside `within` (".account", a view's sign-in card) and picks `item` in it.
async function pickFromMenu(s, within, menu, item) {
  const clickText = (selector, text) =>
    s.page.evaluate((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.innerText.trim() === x).click(), selector, text);
  await clickText(within + " .menu > button", menu);
  await s.page.waitForFunction((w) => document.querySelector(w + " .menu-items"), {}, within);
  await clickText(within + " .menu-items button", item);
}

// Runs `act` and waits for the page load it causes.
async function reloads(s, act, timeout = 180000) {
  const navigation = s.page.waitForNavigation({ waitUntil: "domcontentloaded", timeout });
  await act();
  await navigation;
  await s.ready();
}

module.exports = { DaemonPage, run, sleep, launch, otherUser, pickFromMenu, reloads };
