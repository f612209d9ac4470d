"use strict";
// One browser upload of config.file through the Send form's "Upload from this browser…" field:
// the time from handing the file to the field until the page lists the staged copy, and the path
// the daemon staged it at (the bench removes it).
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s, config) => {
  await s.open();
  await s.waitText("Start sending");
  const input = await s.page.$('section[aria-labelledby="send-title"] input[type=file]');
  const t0 = Date.now();
  await input.uploadFile(config.file);
  await s.page.waitForFunction(() => document.querySelectorAll(".paths li").length === 1 && !document.querySelector(".upload"), { polling: 20, timeout: 0 });
  const ms = Date.now() - t0;
  const staged = await s.page.evaluate(() => document.querySelector(".paths li .name").textContent);
  return { ms: String(ms), staged, faults: (await s.faults(config.csrf)).join("\n") };
});
