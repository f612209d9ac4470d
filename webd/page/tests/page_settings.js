"use strict";
// What the stored settings change on the page: the theme ("auto" follows the system's scheme) and
// the units of rates (bits for "mbps", bytes for "mbs") and sizes (decimal "mb" and "gb", binary
// "mib"), and a stored language over the browser's, with its number format.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s, config) => {
  await s.open({ colorScheme: config.scheme, languages: ["en-US"] });
  await s.page.waitForSelector("#send-title");
  const out = {};
  out.background = await s.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  out.lang = await s.page.evaluate(() => document.documentElement.lang);
  for (const [name, bytes] of Object.entries(config.sizes)) out["size " + name] = await s.call("format.js", "formatSize", bytes);
  for (const [name, rate] of Object.entries(config.rates)) out["rate " + name] = await s.call("format.js", "formatRate", rate);
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
