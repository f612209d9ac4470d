"use strict";
// The connection states as the daemon goes away and comes back: "not running" while it is away,
// retrying every 2000 ms; a reload offered when it comes back with the same token; the page's own
// unauthorized text when it comes back with another.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s) => {
  const out = {};
  await s.open({ fakeTimers: true });
  await s.waitText("Start sending");
  await s.handshake("stopped");
  await s.fireTimers();
  await s.waitText("Quarn is not running");
  // The text comes with the first request that finds no daemon; the socket's own close, which
  // sets the retry, may be seen a moment later.
  await s.page.waitForFunction(() => window.__timers.pending().length > 0, { polling: 50 });
  out.pending = (await s.pendingTimers()).join(",");
  const before = s.requests.filter((r) => r.url.endsWith("/api/csrf")).length;
  await s.fireTimers();
  await s.waitRequest((r) => r.url.endsWith("/api/csrf"), before + 1);
  out.stillAway = String((await s.text()).includes("Quarn is not running"));
  await s.handshake("back");
  await s.fireTimers();
  await s.waitText("Quarn was restarted");
  out.reloadButton = String(await s.page.evaluate(() => [...document.querySelectorAll(".notice button")].some((b) => b.textContent === "Reload")));
  out.awayAfterReturn = String((await s.text()).includes("Quarn is not running"));
  await s.handshake("new-token");
  await s.fireTimers();
  await s.waitText("This page is no longer authorized");
  out.unauthorizedText = await s.text();
  return out;
});
