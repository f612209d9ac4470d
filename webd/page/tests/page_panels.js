"use strict";
// The diagnostics line and its Clear, the firewall card's polling and outcome, and the hardware
// test's stages, polling and report, with the page's timers held until the script fires them.
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const text = (s, selector) => s.page.evaluate((sel) => document.querySelector(sel)?.innerText ?? "", selector);
const clickText = (s, selector, t) =>
  s.page.evaluate((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.innerText.trim() === x).click(), selector, t);

// Fires the page's held timers until `done()` holds in the page.
async function fireUntil(s, done, ...args) {
  return fireKeepingUntil(s, null, done, ...args);
}

// The same, keeping the timers of the delay `keep` held.
async function fireKeepingUntil(s, keep, done, ...args) {
  const deadline = Date.now() + 120000;
  while (!(await s.page.evaluate(done, ...args))) {
    if (Date.now() > deadline) throw new Error("never: " + done.toString());
    await s.fireTimers(keep);
    await sleep(30);
  }
}

async function diagnostics(s, out) {
  await s.open({});
  await s.page.evaluate(() => { location.hash = "#/settings"; });
  await s.page.waitForFunction(() => /record/.test(document.querySelector(".diag-line")?.innerText ?? ""));
  out.en = await text(s, ".diag-line");
  out.enabledBefore = String(await s.page.evaluate(() => !document.querySelector(".diagnostics button").disabled));
  await s.page.select(".language select", "de");
  await s.page.waitForFunction(() => /Einträge/.test(document.querySelector(".diag-line")?.innerText ?? ""));
  out.de = await text(s, ".diag-line");
  await s.page.select(".language select", "en");
  await s.page.waitForFunction(() => /record/.test(document.querySelector(".diag-line")?.innerText ?? ""));
  await s.page.click(".diagnostics button");
  await s.page.waitForFunction(() => document.querySelector(".dialog"));
  out.ask = await text(s, ".dialog p");
  out.cleared = String(s.requests.filter((r) => r.url.endsWith("/api/diagnostics/clear")).length);
  await clickText(s, ".dialog button", "Clear");
  await s.page.waitForFunction(() => document.querySelector(".diag-line")?.innerText.startsWith("0 record"));
  out.after = await text(s, ".diag-line");
  out.disabledAfter = String(await s.page.evaluate(() => document.querySelector(".diagnostics button").disabled));
  out.clears = String(s.requests.filter((r) => r.url.endsWith("/api/diagnostics/clear")).length);
}

async function firewall(s, out) {
  await s.open({ fakeTimers: true });
  await s.page.evaluate(() => { location.hash = "#/settings"; });
  await s.waitText("Checking the firewall…");
  await s.page.waitForFunction(() => window.__timers.pending().includes(1000));
  out.unchecked = "polls";
  await s.handshake("checked-busy");
  await fireUntil(s, () => document.querySelector(".fw-status")?.innerText.includes("Waiting for the change"));
  await s.page.waitForFunction(() => window.__timers.pending().includes(1000));
  out.busy = "polls";
  await s.handshake("idle");
  await fireUntil(s, () => !document.querySelector(".fw-status")?.innerText.includes("Waiting for the change"));
  out.idlePending = JSON.stringify(await s.pendingTimers());
  out.status = await text(s, ".fw-status");
  out.shownButtons = await s.page.evaluate(() => [...document.querySelectorAll(".firewall .actions button")].map((b) => b.innerText).join(","));
  await clickText(s, ".firewall button", "More…");
  out.moreButtons = await s.page.evaluate(() => [...document.querySelectorAll(".firewall .actions button")].map((b) => b.innerText).join(","));
  await clickText(s, ".firewall .menu-items button", "Add rule");
  // The message's own five seconds stay held: fired, they could take it away before it was seen.
  await fireKeepingUntil(s, 5000, () => !!document.querySelector(".fw-message"));
  out.message = await text(s, ".fw-message");
  await s.page.waitForFunction(() => !document.querySelector(".fw-status")?.innerText.includes("Waiting for the change"));
  out.messagePending = JSON.stringify(await s.pendingTimers());
  await s.shot("firewall-declined");
  await s.fireTimers();
  await s.page.waitForFunction(() => !document.querySelector(".fw-message"));
  out.messageGone = "true";
  out.adds = String(s.requests.filter((r) => r.url.endsWith("/api/firewall/add")).length);
}

async function bench(s, out, config) {
  await s.open({ fakeTimers: true, fakeFrom: 500 });
  await s.page.evaluate(() => { location.hash = "#/speedtest"; });
  await s.waitText("No test has been run yet.");
  const stageShown = () => document.querySelector(".bench-stage")?.innerText ?? "";
  const running = () => !!document.querySelector(".bench-stage");
  // A run cancelled in its disk stage leaves no report.
  await clickText(s, ".bench button", "Start test");
  await fireUntil(s, (t) => document.querySelector(".bench-stage")?.innerText === t, config.stages.en.disk);
  await clickText(s, ".bench button", "Cancel");
  await s.waitRequest((r) => r.url.endsWith("/api/bench/cancel"));
  await s.handshake("cancelled");
  await fireUntil(s, () => !document.querySelector(".bench-stage"));
  out.afterCancel = await text(s, ".bench");

  // A whole run, each stage shown in every language.
  await clickText(s, ".bench button", "Start test");
  const shown = {};
  for (const stage of ["disk", "hash", "crypto"]) {
    await fireUntil(s, (t) => document.querySelector(".bench-stage")?.innerText === t, config.stages.en[stage]);
    for (const code of config.codes) {
      await s.page.select(".language select", code);
      await s.page.waitForFunction((c) => document.documentElement.lang === c, {}, code);
      await s.page.waitForFunction((t) => document.querySelector(".bench-stage")?.innerText === t, { timeout: 60000 }, config.stages[code][stage]).catch(() => {});
      shown[code + " " + stage] = await s.page.evaluate(stageShown);
    }
    await s.page.select(".language select", "en");
    await s.page.waitForFunction(() => document.documentElement.lang === "en");
    if (stage === "disk") {
      // Polled every 500 ms while the page is shown, not while it is hidden.
      await s.page.waitForFunction(() => window.__timers.pending().includes(500));
      out.visiblePending = "500";
      await s.page.evaluate(() => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      out.hiddenPending = JSON.stringify(await s.pendingTimers());
      await s.page.evaluate(() => {
        Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "visible" });
        document.dispatchEvent(new Event("visibilitychange"));
      });
      await s.page.waitForFunction(() => window.__timers.pending().includes(500));
      out.shownAgainPending = "500";
      await s.shot("bench-disk");
    }
    await s.handshake(stage);
  }
  out.stages = JSON.stringify(shown);
  await fireUntil(s, () => !!document.querySelector(".bench-report"));
  out.doneRunning = String(await s.page.evaluate(running));
  out.donePending = JSON.stringify(await s.pendingTimers());
  out.report = await text(s, ".bench-report");
  await s.shot("bench-report");
  await s.page.reload({ waitUntil: "domcontentloaded" });
  await s.ready();
  await s.page.waitForFunction(() => !!document.querySelector(".bench-report"));
  out.afterReload = await text(s, ".bench-report");
  out.starts = String(s.requests.filter((r) => r.url.endsWith("/api/bench/start")).length);
}

run(async (s, config) => {
  const out = {};
  if (config.mode === "diagnostics") await diagnostics(s, out);
  else if (config.mode === "firewall") await firewall(s, out);
  else await bench(s, out, config);
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
