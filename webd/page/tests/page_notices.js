"use strict";
// Many notices at once: the newest few stay, each whole inside the window at a narrow and a wide
// width, light and dark, and each can be dismissed.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const shown = (s) => s.page.evaluate(() => [...document.querySelectorAll(".notice")].map((n) => {
  const r = n.getBoundingClientRect();
  const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
  return n.querySelector(".notice-text").textContent + (inside ? "" : " (outside)");
}).join("|"));

run(async (s) => {
  const out = {};
  await s.open({});
  await s.waitText("Start sending");
  const long = "a refusal with a long text ".repeat(4).trim();
  await s.page.evaluate(async (long) => {
    const { notify } = await import("/ui/panels.js");
    for (let i = 1; i <= 12; i++) notify(i % 2 ? `notice ${i}` : `notice ${i}: ${long}`, i % 3 ? "info" : "error");
  }, long);
  await s.page.waitForFunction(() => document.querySelector(".notice"));
  for (const [width, height] of [[360, 640], [1280, 900]])
    for (const scheme of ["light", "dark"]) {
      await s.page.setViewport({ width, height });
      await s.page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
      await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await s.page.screenshot({ path: `${s.config.shots}/notices-${width}-${scheme}.png` });
      out[`shown ${width} ${scheme}`] = (await shown(s)).replaceAll(long, "…");
    }
  await s.page.click(".notice:last-child button[aria-label=Dismiss]");
  await s.page.waitForFunction(() => document.querySelectorAll(".notice").length === 3);
  out.afterDismiss = (await shown(s)).replaceAll(long, "…");
  return out;
});
