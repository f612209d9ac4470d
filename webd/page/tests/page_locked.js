"use strict";
// A locked profile: the banner over every view, the settings shown as built-in defaults and
// disabled, nothing written whatever is clicked; the reset dialog that starts on Cancel, sends
// nothing on Cancel, Escape or Enter, and resets once with its list shown before the page reloads.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const BANNER = "profile is locked — sign in to unlock";
const posts = (s, path) => s.requests.filter((r) => r.method === "POST" && r.url.endsWith(path)).length;
const dialogOpen = (s) => s.page.evaluate(() => !!document.querySelector(".dialog"));
const clickText = (s, selector, text) =>
  s.page.evaluate((sel, t) => [...document.querySelectorAll(sel)].find((b) => b.innerText.trim() === t).click(), selector, text);

async function openReset(s) {
  await clickText(s, ".panel-locked button", "Reset profile…");
  // Open once the focus is in it: only then does it take its keys.
  await s.page.waitForFunction(() => document.activeElement?.closest(".dialog"));
}

run(async (s, config) => {
  const out = {};
  if (config.mode === "locked") {
    await s.open({ fakeTimers: true });
    const seen = [];
    for (const view of ["transfers", "cloud", "speedtest", "settings"]) {
      await s.page.evaluate((v) => { location.hash = "#/" + v; }, view);
      await s.page.waitForFunction((v) => document.querySelector("nav a[aria-current=page]")?.getAttribute("href") === "#/" + v, {}, view);
      if ((await s.text()).includes(BANNER)) seen.push(view);
    }
    out.bannerIn = seen.join(",");
    await s.waitText("Firewall");
    out.enabledControls = String(await s.page.evaluate(() => [...document.querySelectorAll(".settings [name]")].filter((c) => !c.disabled && !c.closest("fieldset:disabled")).length));
    out.defaults = await s.page.evaluate(() => ["transport", "theme", "security_profile", "share_usage"]
      .map((n) => { const c = [...document.querySelectorAll(`.settings [name=${n}]`)].find((x) => x.type !== "radio" || x.checked); return n + "=" + (c.type === "checkbox" ? c.checked : c.value); }).join(" "));
    // Whatever is clicked, nothing is written.
    await s.page.evaluate(() => { for (const c of document.querySelectorAll(".settings input, .settings select")) c.click(); });
    await s.page.select(".language select", "sv");
    await s.page.waitForFunction(() => document.documentElement.lang === "sv");
    await s.page.select(".language select", "en");
    await s.page.waitForFunction(() => document.documentElement.lang === "en");
    await s.shot("locked-settings");

    await openReset(s);
    out.focused = await s.page.evaluate(() => document.activeElement.innerText);
    out.resetDisabled = String(await s.page.evaluate(() => [...document.querySelectorAll(".dialog button")].find((b) => b.innerText === "Reset").disabled));
    out.losses = await s.page.evaluate(() => [...document.querySelectorAll(".dialog li")].map((l) => l.innerText).join("; "));
    await s.shot("reset-dialog");
    await s.page.keyboard.press("Enter");
    await s.page.waitForFunction(() => !document.querySelector(".dialog"));
    await openReset(s);
    await s.page.keyboard.press("Escape");
    await s.page.waitForFunction(() => !document.querySelector(".dialog"));
    await openReset(s);
    await s.page.click(".dialog input[type=checkbox]");
    await s.page.keyboard.press("Enter");
    out.openAfterTickAndEnter = String(await dialogOpen(s));
    out.resetsBefore = String(posts(s, "/api/profile/reset"));
    await clickText(s, ".dialog button", "Reset");
    await s.waitText("Removed:");
    out.removed = await s.page.evaluate(() => [...document.querySelectorAll(".dialog .removed li")].map((l) => l.innerText).join(","));
    out.settingsPosts = String(posts(s, "/api/settings"));
    await s.shot("reset-done");
    // The reload waits for its timer; once it fires the page comes back unlocked.
    await s.page.waitForFunction(() => window.__timers.pending().includes(4000));
    const navigation = s.page.waitForNavigation({ waitUntil: "domcontentloaded" });
    await s.fireTimers();
    await navigation;
    await s.ready();
    await s.waitText("Profile reset. Removed: ");
    out.afterReload = String((await s.text()).includes(BANNER));
    out.notice = await s.page.evaluate(() => document.querySelector(".notice-text")?.textContent ?? "");
    out.resets = String(posts(s, "/api/profile/reset"));
    out.faults = (await s.faults(config.csrf)).join("\n");
  } else {
    // A profile that is not locked, shown as locked: the daemon's refusal is shown.
    await s.open({ settingsLocked: true });
    await s.waitText(BANNER);
    await openReset(s);
    await s.page.click(".dialog input[type=checkbox]");
    await clickText(s, ".dialog button", "Reset");
    await s.waitText("The profile was not reset: ");
    out.notice = await s.page.evaluate(() => document.querySelector(".notice-error .notice-text")?.textContent ?? "");
    out.dialog = String(await dialogOpen(s));
  }
  return out;
});
