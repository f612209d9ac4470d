"use strict";
// Loads the page (its token in the meta tag, or blanked so that it comes from /api/csrf), switches
// the language once so that a POST goes out, and reports what the page sent.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s, config) => {
  await s.open({ blankMeta: config.blankMeta, csrfAnswer: config.csrfAnswer });
  await s.waitText("Start sending");
  await s.page.select(".language select", "de");
  const [post] = await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/settings"));
  await s.waitText("Senden starten");
  await s.shot(config.shot);
  // Whether the page asked /api/csrf for its token before its first read of the settings (later
  // reads check for a restarted daemon).
  const first = (path) => s.requests.findIndex((r) => new URL(r.url).pathname === path);
  const settingsRead = first("/api/settings");
  const csrfRead = first("/api/csrf");
  return {
    faults: (await s.faults(config.csrf)).join("\n"),
    postCsrf: post.csrf ?? "",
    postBody: post.body,
    csrfFirst: String(csrfRead >= 0 && csrfRead < settingsRead),
    lang: await s.page.evaluate(() => document.documentElement.lang),
  };
});
