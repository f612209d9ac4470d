"use strict";
// The header's account corner against the real sign-in routes: the device flow's code shown and
// copied while its request is open, a sign-in that changes the account reloading the page, a
// sign-out while a sign-in is pending, and the two-factor set-up's outcomes in two languages.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { newNotice } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");

const corner = (s) => s.page.evaluate(() => document.querySelector(".account")?.innerText.replace(/\s+/g, " ").trim() ?? "");
const clickText = (s, selector, t) =>
  s.page.evaluate((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.innerText.trim() === x).click(), selector, t);

// Opens the corner's menu (`menu`) and picks `item` in it.
async function pick(s, menu, item) {
  await clickText(s, ".account .menu > button", menu);
  await s.page.waitForFunction(() => document.querySelector(".account .menu-items"));
  await clickText(s, ".account .menu-items button", item);
}

// Runs `act` and waits for the reload it causes; true when the page was loaded anew.
async function reloads(s, act) {
  await s.page.evaluate(() => { window.__sameDocument = true; });
  const navigation = s.page.waitForNavigation({ waitUntil: "domcontentloaded", timeout: 180000 });
  await act();
  await navigation;
  await s.ready();
  return !(await s.page.evaluate(() => window.__sameDocument === true));
}

run(async (s, config) => {
  const out = {};
  const origin = new URL(config.entry).origin;
  await s.browser.defaultBrowserContext().overridePermissions(origin, ["clipboard-read", "clipboard-write", "clipboard-sanitized-write"]);
  await s.open({});
  await s.page.waitForFunction(() => /Not signed in/.test(document.querySelector(".account")?.innerText ?? ""));
  out.signedOut = await corner(s);

  // The device flow: the code is shown with its copy button while the request is open.
  await pick(s, "Sign in", "Sign in with a code");
  await s.page.waitForFunction(() => document.querySelector(".device-code pre"));
  out.deviceText = await s.page.evaluate(() => document.querySelector(".device-code pre").innerText);
  await clickText(s, ".device-code button", "Copy the code");
  await s.waitText("Copied to clipboard");
  out.copied = await s.page.evaluate(() => navigator.clipboard.readText());
  await s.shot("account-device-code");
  require("fs").writeFileSync(require("path").join(config.sync, "device.code"), out.copied);
  out.deviceReloaded = String(await reloads(s, () => s.handshake("device")));
  await s.page.waitForFunction(() => /dana/.test(document.querySelector(".account")?.innerText ?? ""));
  out.dana = await corner(s);

  // Another account through the browser: the page reloads and shows it with its plan.
  out.browserReloaded = String(await reloads(s, async () => {
    await pick(s, "Switch account", "Sign in in the browser");
    await s.handshake("browser");
  }));
  await s.page.waitForFunction(() => /erin/.test(document.querySelector(".account")?.innerText ?? ""));
  out.erin = await corner(s);
  await s.shot("account-signed-in");

  // A sign-out while a sign-in waits: the sign-in's refusal is shown after the reload.
  await pick(s, "Switch account", "Sign in in the browser");
  await s.handshake("pending");
  out.pendingReloaded = String(await reloads(s, async () => {
    await clickText(s, ".account button", "Sign out");
    await s.waitRequest((r) => r.url.endsWith("/api/auth/logout"));
    await s.handshake("signed-out");
  }));
  await s.waitText("Signing in failed: ");
  out.pendingNotice = await s.page.evaluate(() => document.querySelector(".notice-error .notice-text")?.textContent ?? "");
  out.afterPending = await corner(s);

  // Two-factor set-up, each outcome in English and German; the account stays, so no reload.
  await reloads(s, async () => {
    await pick(s, "Sign in", "Sign in in the browser");
    await s.handshake("frank");
  });
  await s.page.waitForFunction(() => /frank/.test(document.querySelector(".account")?.innerText ?? ""));
  await s.page.evaluate(() => { window.__sameDocument = true; });
  for (const lang of ["en", "de"]) {
    if (lang === "de") {
      await s.page.select(".language select", "de");
      await s.page.waitForFunction(() => document.documentElement.lang === "de");
    }
    for (const outcome of ["success", "cancelled", "none"]) {
      out["twofa " + lang + " " + outcome] = await newNotice(s, async () => {
        await s.page.evaluate(() => document.querySelectorAll(".account > button")[0].click());
        await s.handshake("twofa-" + lang + "-" + outcome);
      });
    }
  }
  out.twofaSameDocument = String(await s.page.evaluate(() => window.__sameDocument === true));
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
