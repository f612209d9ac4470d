"use strict";
// A locked profile (the settings answer 423) shows the locked state and writes nothing; a refusal
// in plain text is shown whole.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s, config) => {
  const out = {};
  if (config.locked) {
    await s.open({ settingsLocked: true });
    await s.waitText("Your profile is locked");
    await s.page.select(".language select", "fr");
    await s.page.waitForFunction(() => document.documentElement.lang === "fr");
    // A request after the switch: any settings write would have gone out before it.
    await s.page.click(".box button");
    await s.waitRequest((r) => r.url.endsWith("/api/pick"));
    out.settingsPosts = String(s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/settings")).length);
    out.text = await s.text();
    await s.shot(config.shot);
  } else {
    await s.open({ blankMeta: true, csrfAnswer: { csrf: "not-the-token" } });
    await s.waitText("Start sending");
    await s.page.click(".box button");
    await s.waitText("Choosing failed: ");
    out.notice = await s.page.evaluate(() => document.querySelector(".notice-text")?.textContent ?? "");
  }
  return out;
});
