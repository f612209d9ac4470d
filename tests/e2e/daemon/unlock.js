"use strict";
// A sealed profile whose key cannot be had (the hub away) shows the locked banner; once the hub is
// back and the daemon has the key, the same page drops the banner and shows the stored settings,
// with no reload.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const BANNER = "profile is locked — sign in to unlock";

run(async (s, config) => {
  const out = {};
  await s.open({});
  await s.waitText(BANNER);
  await s.page.evaluate(() => { window.__sameDocument = true; location.hash = "#/settings"; });
  await s.page.waitForSelector(".settings select[name=theme][disabled]");
  out.lockedTheme = await s.page.evaluate(() => document.documentElement.dataset.theme);
  await s.shot("unlock-locked");
  await s.handshake("locked");

  await s.page.waitForFunction((b) => !document.body.innerText.includes(b), { polling: 100 }, BANNER);
  await s.page.waitForSelector(".settings select[name=theme]:not([disabled])");
  out.sameDocument = String(await s.page.evaluate(() => window.__sameDocument === true));
  out.theme = await s.page.$eval(".settings select[name=theme]", (e) => e.value);
  out.shownTheme = await s.page.evaluate(() => document.documentElement.dataset.theme);
  await s.shot("unlock-opened");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
