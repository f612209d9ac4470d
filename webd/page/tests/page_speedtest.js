"use strict";
// The server speed test against the hub: the choices stored as settings, runs over QUIC and HTTPS
// read in both speed units, the history newest first, no status reads while another view is shown,
// the bonded addresses a start sends, and the choices after a reload. The page's timers from
// 400 ms on are held until the script fires them.
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const clickText = (s, selector, t) =>
  s.page.evaluate((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.innerText.trim() === x).click(), selector, t);
async function fireUntil(s, done, ...args) {
  const deadline = Date.now() + 240000;
  while (!(await s.page.evaluate(done, ...args))) {
    if (Date.now() > deadline) throw new Error("never: " + done.toString());
    await s.fireTimers();
    await sleep(50);
  }
}
async function setField(s, label, value) {
  await s.page.evaluate((l, v) => {
    const field = [...document.querySelectorAll(".speedtest label.field")].find((x) => x.querySelector("span")?.innerText.trim() === l);
    const c = field.querySelector("select, input");
    c.value = v;
    c.dispatchEvent(new Event("change", { bubbles: true }));
  }, label, value);
}
const idle = () => !!document.querySelector(".speedtest .actions button.primary") && !document.querySelector(".speedtest .actions button.primary").disabled;
const settingsPosts = (s) => s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/settings")).map((r) => r.body);
const starts = (s) => s.requests.filter((r) => r.url.endsWith("/api/st/start")).map((r) => r.body);

// Starts a run, lets the test wait for its end in the daemon, then reads the status until the page
// shows that end.
let runs = 0;
async function runOnce(s) {
  const before = starts(s).length;
  // The last status the page read may still be the one before the run ended.
  await fireUntil(s, idle);
  await clickText(s, ".speedtest button", "Start");
  // Until the daemon has answered the start: before that its record is still the last run's, whose
  // end the test would take for this one's.
  const answered = () => s.responses.filter((r) => r.url.endsWith("/api/st/start")).length;
  const deadline = Date.now() + 120000;
  while (answered() < before + 1) {
    if (Date.now() > deadline) throw new Error("the start was not answered");
    await sleep(20);
  }
  if (s.responses.filter((r) => r.url.endsWith("/api/st/start")).at(-1).status !== 200) throw new Error("the start was refused");
  await s.handshake("run-" + ++runs);
  const reads = s.requests.filter((r) => r.url.endsWith("/api/st/status")).length;
  await fireUntil(s, () => !document.querySelector(".speedtest .actions button.primary").disabled && !!document.querySelector(".st-result, .st-live .error-text"));
  const readDeadline = Date.now() + 120000;
  while (s.responses.filter((r) => r.url.endsWith("/api/st/status")).length < reads + 2) {
    if (Date.now() > readDeadline) throw new Error("the status was not read again");
    await s.fireTimers();
    await sleep(50);
  }
  // A response is counted when its head arrives; the page draws it only once its body is read.
  // Until the history drawn is the one of the newest status read, which came after the run ended.
  await fireUntil(s, (n) => document.querySelectorAll(".st-history tbody tr").length === n, await newestHistory);
}
// The number of history rows in the newest status answer read so far.
let newestHistory = Promise.resolve(0);
function watchHistory(s) {
  s.page.on("response", (r) => {
    if (!r.url().endsWith("/api/st/status") || r.status() !== 200) return;
    const body = r.json().then((b) => (Array.isArray(b.history) ? b.history.length : 0), () => null);
    const before = newestHistory;
    newestHistory = body.then((n) => (n === null ? before : n));
  });
}
const result = (s) => s.page.evaluate(() => ({
  down: document.querySelector(".st-result .st-down")?.innerText ?? "",
  up: document.querySelector(".st-result .st-up")?.innerText ?? "",
  error: document.querySelector(".st-live .error-text")?.innerText ?? "",
  history: [...document.querySelectorAll(".st-history tbody tr")].map((r) => [...r.cells].map((c) => c.innerText).join(" | ")),
}));

run(async (s, config) => {
  const out = {};
  const answers = { "/api/interfaces": { body: JSON.stringify({ interfaces: config.interfaces }) } };
  await s.open({ fakeTimers: true, fakeFrom: 400, answers });
  watchHistory(s);
  await s.page.evaluate(() => { location.hash = "#/speedtest"; });
  await s.page.waitForFunction(() => document.querySelector(".speedtest select"));
  await setField(s, "Server", "\u0000other");
  await s.page.waitForFunction(() => [...document.querySelectorAll(".speedtest label.field span")].some((x) => x.innerText === "Server address"));
  await setField(s, "Server address", config.server);
  await setField(s, "Streams", "2");
  await setField(s, "Seconds each way", "1");
  await runOnce(s);
  const quic = await result(s);
  out.quicError = quic.error;
  out.quicMbit = quic.down + " / " + quic.up;

  // Another view: the status is no longer read.
  await s.page.evaluate(() => { location.hash = "#/settings"; });
  await s.waitText("Firewall");
  out.elsewherePending = JSON.stringify(await s.pendingTimers());
  const reads = s.requests.filter((r) => r.url.endsWith("/api/st/status")).length;
  await s.fireTimers();
  await s.page.evaluate(() => {
    const c = document.querySelector(".settings select[name=speed_units]");
    c.value = "mbs";
    c.dispatchEvent(new Event("change", { bubbles: true }));
  });
  out.elsewhereReads = String(s.requests.filter((r) => r.url.endsWith("/api/st/status")).length - reads);
  await s.page.evaluate(() => { location.hash = "#/speedtest"; });
  await s.page.waitForFunction(() => !!document.querySelector(".st-result"));
  const bytes = await result(s);
  out.quicMB = bytes.down + " / " + bytes.up;

  await setField(s, "Transport", "https");
  await runOnce(s);
  const https = await result(s);
  out.httpsError = https.error;
  out.history = https.history.join("\n");
  await s.shot("speedtest-history");

  // Bonded: every address ticked sends none, one unticked sends the others.
  await s.page.evaluate(() => [...document.querySelectorAll(".speedtest label.check")].find((l) => l.innerText.includes("multiconnect")).querySelector("input").click());
  await s.page.waitForFunction(() => document.querySelectorAll(".speedtest .ifaces input").length === 3);
  await runOnce(s);
  await s.page.evaluate(() => document.querySelectorAll(".speedtest .ifaces input")[1].click());
  await runOnce(s);
  out.starts = starts(s).join("\n");
  out.settingsPosts = settingsPosts(s).join("\n");
  out.faultsBefore = (await s.faults(config.csrf)).join("\n");

  await s.page.reload({ waitUntil: "domcontentloaded" });
  await s.ready();
  await s.page.waitForFunction(() => document.querySelector(".speedtest select"));
  out.afterReload = await s.page.evaluate(() => {
    const vals = [...document.querySelectorAll(".speedtest label.field")].map((f) => f.querySelector("span").innerText + "=" + f.querySelector("select, input").value);
    const multi = [...document.querySelectorAll(".speedtest label.check")].find((l) => l.innerText.includes("multiconnect")).querySelector("input").checked;
    return vals.join(" ") + " multiconnect=" + multi;
  });
  return out;
});
