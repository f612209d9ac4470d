"use strict";
// The daemon found its settings file damaged, at start or while the page is open ("late": the test
// cuts the file after the "open" step): the page says so once. A second page load asks the daemon
// again and is told of nothing.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const about = (s, name) => s.page.evaluate((name) => [...document.querySelectorAll(".notice-text")]
  .map((n) => n.textContent).filter((t) => t.includes(name)), name);

run(async (s, config) => {
  const out = {};
  await s.open({});
  if (config.late) {
    // Listening before the file is cut, so the notice can only come while the page is open.
    await s.page.waitForFunction(() => window.__socketsOpened > 0, { polling: 50 });
    out.before = (await about(s, "gui_settings.json")).join("|");
    await s.handshake("open");
  }
  await s.page.waitForFunction(() => [...document.querySelectorAll(".notice-text")]
    .some((n) => n.textContent.includes("gui_settings.json could not be read")), { polling: 50 });
  // Anything more the daemon would say of it has had the time of a round trip to arrive.
  await s.page.evaluate(() => fetch("/api/defaults").then((r) => r.text()));
  out.first = (await about(s, "gui_settings.json")).join("|");
  out.hub = String((await s.text()).includes("hub.example.org"));

  // What the daemon answers the next load, read off the wire, decides what that page shows.
  const answers = [];
  s.page.on("response", (r) => {
    if (new URL(r.url()).pathname === "/api/notices") answers.push(r.text().catch(() => "unreadable"));
  });
  await s.page.reload({ waitUntil: "domcontentloaded" });
  await s.ready();
  while (answers.length === 0) await new Promise((r) => setTimeout(r, 20));
  out.second = await answers[0];
  await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  out.secondShown = (await about(s, "gui_settings.json")).join("|");
  return out;
});
