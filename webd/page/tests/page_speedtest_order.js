"use strict";
// Status answers that arrive out of order: a poll read held while a start reads at once, then let
// go with a stage older than the one shown. The page answers from the page itself, so the order is
// the script's to choose.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s) => {
  const out = {};
  await s.open({ fakeTimers: true, fakeFrom: 400 });
  await s.page.evaluate(() => {
    const json = (body) => new Response(JSON.stringify(body), { headers: { "content-type": "application/json" } });
    const real = window.fetch.bind(window);
    const st = { hold: false, held: [], starts: 0 };
    window.__st = st;
    const done = (n) => ({ stage: "done", serverName: "hub", pingMs: 1, downBps: n, upBps: n, knownServers: [], history: [] });
    window.fetch = (path, init) => {
      const p = String(path);
      if (p.endsWith("/api/st/start")) {
        st.starts++;
        return Promise.resolve(json({}));
      }
      if (!p.endsWith("/api/st/status")) return real(path, init);
      if (st.hold) {
        st.hold = false;
        return new Promise((resolve) => st.held.push(() => resolve(json({ stage: "up", liveBps: 5, knownServers: [], history: [] }))));
      }
      return Promise.resolve(json(done(st.starts ? 2e6 : 1000)));
    };
  });
  await s.page.evaluate(() => { location.hash = "#/speedtest"; });
  await s.page.waitForFunction(() => !!document.querySelector(".st-result"));
  // A poll read that hangs, a start whose own read is answered, then the poll's old answer.
  await s.page.evaluate(() => { window.__st.hold = true; });
  await s.fireTimers();
  await s.page.waitForFunction(() => window.__st.held.length === 1);
  await s.page.evaluate(() => [...document.querySelectorAll(".speedtest button")].find((b) => b.innerText.trim() === "Start").click());
  await s.page.waitForFunction(() => document.querySelector(".st-result .st-down")?.innerText.includes("Mbit/s"));
  await s.page.evaluate(() => window.__st.held[0]());
  // Two turns of the page's task queue: the held answer is read and drawn by then.
  await s.page.evaluate(() => new Promise((r) => setTimeout(r, 0)).then(() => new Promise((r) => setTimeout(r, 0))));
  out.shown = await s.page.evaluate(() => {
    const b = document.querySelector(".speedtest .actions button.primary");
    return (document.querySelector(".st-live")?.innerText.trim() ?? "").split("\n").slice(0, 1).join("") + " start " + (b.disabled ? "disabled" : "enabled");
  });
  out.pending = JSON.stringify(await s.pendingTimers());
  return out;
});
