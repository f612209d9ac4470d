"use strict";
// The guard seen from the browser. The daemon's own page hosts a file; while the transfer waits
// for the security code, pages of other origins in the same profile try the daemon: one served
// from another loopback port (the daemon's cookie goes with its requests), the same under the name
// localhost, one of a foreign site (a name the browser maps to loopback), and the daemon's own
// address under that foreign name. Each probe page opens /api/events, reads /api/settings twice
// (once as a page that wants the answer asks, once opaquely) and writes to it. Then the code is
// confirmed, the daemon is restarted under a new token (the page tells it is no longer authorized)
// and a second start's entry URL, opened in a tab of its own, authorizes the page again, which a
// reload shows.
const fs = require("fs");
const path = require("path");
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { trace, host, until, cardClick } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");

const shot = async (tab, config, name) => {
  fs.mkdirSync(config.shots, { recursive: true });
  await tab.screenshot({ path: path.join(config.shots, name + ".png"), fullPage: true });
};

// A probe page in a new tab of this profile: what its requests to the daemon were answered, whether
// the daemon's cookie went with them, what its socket received and what it shows.
async function probe(s, config, url, name) {
  trace("probe " + url);
  const tab = await s.browser.newPage();
  await tab.setViewport({ width: 900, height: 400 });
  const seen = { statuses: [], console: [], cookie: false };
  const cdp = await tab.createCDPSession();
  await cdp.send("Network.enable");
  cdp.on("Network.requestWillBeSentExtraInfo", (e) => {
    const headers = e.headers ?? {};
    const cookie = headers.Cookie ?? headers.cookie ?? "";
    if (cookie.includes("quarn_local=")) seen.cookie = true;
  });
  // Statuses as the network saw them: a read that CORS keeps from the page has one too.
  const sent = new Map(), statuses = new Map();
  cdp.on("Network.requestWillBeSent", (e) => {
    if (!e.request.url.startsWith(config.daemonOrigin)) return;
    const u = new URL(e.request.url);
    sent.set(e.requestId, e.request.method + " " + u.pathname + u.search);
  });
  cdp.on("Network.responseReceivedExtraInfo", (e) => statuses.set(e.requestId, e.statusCode));
  tab.on("console", (m) => seen.console.push(m.text()));
  await tab.goto(url, { waitUntil: "domcontentloaded" });
  await tab.waitForFunction(() => window.done === true, { polling: 50, timeout: 120000 });
  seen.got = await tab.evaluate(() => window.got);
  seen.text = await tab.evaluate(() => document.body.innerText);
  seen.statuses = [...sent].map(([id, what]) => what + " " + (statuses.get(id) ?? "unanswered")).sort();
  await shot(tab, config, name);
  await tab.close();
  return seen;
}

run(async (s, config) => {
  const out = {};
  await s.open();
  await s.waitText("Start sending");
  await host(s, config, [config.file], "files");
  await until(s, "Sending", (v) => v.offered.length === 1, "offered");
  await s.handshake("hosting");
  // The receiver has joined: the daemon asks this page for the code.
  await s.page.waitForFunction(() => document.querySelector('[role="dialog"] .sas-code'), { polling: 50 });
  out.code = await s.page.evaluate(() => document.querySelector('[role="dialog"] .sas-code').textContent);
  await s.shot("guard-code-asked");

  out.otherPort = JSON.stringify(await probe(s, config, config.otherPortUrl, "guard-other-port"));
  out.otherSite = JSON.stringify(await probe(s, config, config.otherSiteUrl, "guard-other-site"));
  out.localhost = JSON.stringify(await probe(s, config, config.localhostUrl, "guard-localhost"));
  // DNS rebinding: the daemon's own address under the foreign name.
  const tab = await s.browser.newPage();
  await tab.setViewport({ width: 900, height: 300 });
  const answer = await tab.goto(config.rebindUrl, { waitUntil: "domcontentloaded" });
  out.rebindStatus = String(answer.status());
  out.rebindText = await tab.evaluate(() => document.body.innerText);
  await shot(tab, config, "guard-rebinding");
  await tab.close();
  out.ownFaults = (await s.faults(config.csrf)).join("\n");
  await s.handshake("probed");

  await s.page.click('[role="dialog"] button.primary');
  await s.handshake("confirmed");
  await s.shot("guard-transferred");
  await cardClick(s, "Sending", "Disconnect");
  await until(s, "Sending", (v) => v.text.includes("Dismiss"), "ended");

  // Restarted under a new token: the page's next word with the daemon is refused.
  await s.handshake("restart");
  await s.waitText("This page is no longer authorized");
  out.unauthorized = await s.page.evaluate(() => document.body.innerText);
  await s.shot("guard-restarted");
  // A second start opens the running daemon's entry URL, which authorizes this page again.
  await s.handshake("second");
  const opened = fs.readFileSync(path.join(config.sync, "opened"), "utf8").trim();
  // Opened in a tab of its own, as the browser the second start called does; the old page's next
  // try of its socket then gets through and it reads the daemon's new CSRF token.
  const rechecked = s.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/csrf" && r.status() === 200, { timeout: 60000 });
  const fresh = await s.browser.newPage();
  await fresh.goto(opened, { waitUntil: "domcontentloaded" });
  await fresh.waitForFunction(() => document.body.innerText.includes("Start sending"), { polling: 50 });
  out.rechecked = String((await rechecked).status());
  await fresh.close();
  // The old page, reloaded, is authorized by the cookie the new tab got.
  await s.page.reload({ waitUntil: "domcontentloaded" });
  await s.ready();
  await s.waitText("Start sending");
  out.reopenedAt = s.page.url();
  await s.shot("guard-reopened");
  return out;
});
