"use strict";
// The language at load (the stored one, else the first browser language that is one of the nine,
// else English) and switching among the nine: each re-renders, sets <html lang> and is stored.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s, config) => {
  const out = {};
  for (const [name, languages] of Object.entries(config.browsers)) {
    await s.open({ languages });
    out["load " + name] = await s.page.evaluate(() => document.documentElement.lang + " " + document.querySelector("nav a").textContent);
    await s.page.close();
  }
  await s.open({ languages: ["en-US"] });
  for (const code of config.codes) {
    const before = s.requests.filter((r) => r.method === "POST").length;
    await s.page.select(".language select", code);
    await s.page.waitForFunction((c) => document.documentElement.lang === c, { polling: 50 }, code);
    const [post] = (await s.waitRequest((r) => r.method === "POST", before + 1)).slice(before);
    out["switch " + code] = await s.page.evaluate(() => document.querySelector("nav a").textContent + " | " + document.querySelector("#send-title").textContent);
    out["stored " + code] = post.url.replace(/^.*\/api\//, "/api/") + " " + post.body;
  }
  await s.shot(config.shot);
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
