"use strict";
// The account through the header of a daemon that starts signed out: a sign-in with a code (the
// code shown on the page) that seals the profile, a sign-out while a browser sign-in waits (its
// refusal shown after the reload), a sign-in in the browser with the plan in the header, the
// two-factor set-up; then, on the daemon started again after the provider refused the grant, the
// account signed out in every view and Sign in opening the sealed profile again; then, on the
// daemon started with the hub's key out of reach, the locked state, the reset from its banner and
// the next sign-in. The test does the provider's part and checks the files, the keyring and the
// hub's rows at the named steps.
const fs = require("fs");
const path = require("path");
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { clickText } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js");
const { newNotice } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");

const BANNER = "profile is locked — sign in to unlock";
const corner = (s) => s.page.evaluate(() => document.querySelector(".account")?.innerText.replace(/\s+/g, " ").trim() ?? "");
const cornerShows = (s, text) =>
  s.page.waitForFunction((x) => (document.querySelector(".account .who .name")?.textContent ?? "").startsWith(x), { polling: 50 }, text);

// Opens the header's menu `menu` and picks `item` in it.
async function pick(s, menu, item) {
  await clickText(s, ".account .menu > button", menu);
  await clickText(s, ".account .menu-items button", item);
}

// Runs `act` and waits for the reload it causes; true when the page was loaded anew.
async function reloads(s, act) {
  await s.page.evaluate(() => { window.__sameDocument = true; });
  const navigation = s.page.waitForNavigation({ waitUntil: "domcontentloaded", timeout: 300000 });
  await act();
  await navigation;
  await s.ready();
  return !(await s.page.evaluate(() => window.__sameDocument === true));
}

// Opens the page anew on the daemon started again, whose entry and CSRF token the test hands over.
async function reopen(s, config) {
  const again = JSON.parse(fs.readFileSync(path.join(config.sync, "daemon.json"), "utf8"));
  s.config = { ...s.config, entry: again.entry };
  s.requests = [];
  s.responses = [];
  s.consoleErrors = [];
  s.pageErrors = [];
  s.dialogs = [];
  await s.open({});
  return again;
}

// Waits until the account's tag state as the page holds it (the People view's store) says `signedIn`.
async function tagSignedIn(s, signedIn) {
  await s.page.waitForFunction(async (want) => {
    const m = await import("/ui/people.js");
    await m.loadMe();
    return m.people.get().me?.signedIn === want;
  }, { polling: 250 }, signedIn);
}

// The daemon's answers to `route` so far, or once there are more than `count` of them.
const answers = (s, route) => s.responses.filter((r) => new URL(r.url).pathname === route);
async function answered(s, route, count) {
  const deadline = Date.now() + 300000;
  while (answers(s, route).length <= count) {
    if (Date.now() > deadline) throw new Error("no answer to " + route);
    await sleep(20);
  }
  return answers(s, route)[count];
}

run(async (s, config) => {
  const out = {};
  await s.open({});
  await s.page.waitForFunction(() => /Not signed in/.test(document.querySelector(".account")?.innerText ?? ""));
  out.signedOut = await corner(s);

  // With a code: shown on the page while the request is open; the approval reloads the page.
  out.deviceReloaded = String(await reloads(s, async () => {
    await pick(s, "Sign in", "Sign in with a code");
    await s.page.waitForFunction(() => document.querySelector(".device-code pre"));
    out.deviceText = await s.page.$eval(".device-code pre", (e) => e.innerText);
    const code = /code:\s+(\S+)/.exec(out.deviceText)?.[1] ?? "";
    await s.shot("account-device-code");
    fs.writeFileSync(path.join(config.sync, "device.code"), code);
    await s.handshake("device");
  }));
  await cornerShows(s, config.login);
  out.deviceCorner = await corner(s);
  await s.handshake("sealed");

  // A sign-out while a sign-in in the browser waits: the sign-in, completed later, is refused.
  await pick(s, "Switch account", "Sign in in the browser");
  await s.handshake("pending");
  out.pendingReloaded = String(await reloads(s, async () => {
    const logouts = answers(s, "/api/auth/logout").length;
    await clickText(s, ".account button", "Sign out");
    out.logout = String((await answered(s, "/api/auth/logout", logouts)).status);
    await s.handshake("signed-out");
  }));
  await s.waitText("Signing in failed: ");
  out.pendingNotice = await s.page.evaluate(() => document.querySelector(".notice-error .notice-text")?.textContent ?? "");
  out.afterPending = await corner(s);
  out.pendingLogin = String(answers(s, "/api/auth/login").pop()?.status);
  await s.handshake("refused");

  // In the browser: the page reloads and shows the account with its plan.
  out.browserReloaded = String(await reloads(s, async () => {
    await pick(s, "Sign in", "Sign in in the browser");
    await s.handshake("browser");
  }));
  await cornerShows(s, config.login);
  out.browserCorner = await corner(s);
  await s.shot("account-signed-in");

  // Two-factor set-up: the same account, so no reload; its outcome as a notice.
  await s.page.evaluate(() => { window.__sameDocument = true; });
  out.twofa = await newNotice(s, async () => {
    await clickText(s, ".account button", "Two-factor authentication…");
    await s.handshake("twofa");
  });
  out.twofaSameDocument = String(await s.page.evaluate(() => window.__sameDocument === true));
  await s.shot("account-twofa");

  // A setting chosen in the settings view: stored sealed in the account's folder.
  await s.page.evaluate(() => { location.hash = "#/settings"; });
  await s.page.waitForSelector(".settings select[name=theme]:not([disabled])");
  const saveAnswer = s.page.waitForResponse((r) => r.request().method() === "POST" && new URL(r.url()).pathname === "/api/settings");
  await s.page.select(".settings select[name=theme]", "dark");
  const answer = await saveAnswer;
  out.settingsSave = answer.request().postData() ?? "";
  out.settingsSaved = String(answer.status());
  await s.shot("account-settings");
  const faults = await s.faults(config.csrf);

  // The daemon starts again (new token and CSRF token) after the provider refused the grant.
  await s.page.close();
  await s.handshake("restart");
  let again = await reopen(s, config);
  await s.page.waitForFunction(() => /Not signed in/.test(document.querySelector(".account")?.innerText ?? ""));
  out.refusedCorner = await corner(s);
  await tagSignedIn(s, false);
  out.refusedTag = String(await s.page.evaluate(async () => (await import("/ui/people.js")).people.get().me?.signedIn));
  await s.page.evaluate(() => { location.hash = "#/cloud"; });
  await s.page.waitForFunction(() => document.querySelector(".cloud-signed-out") || document.querySelector(".cloud-view"));
  out.refusedCloud = String(await s.page.evaluate(() => !!document.querySelector(".cloud-signed-out")));
  out.refusedBanner = String((await s.text()).includes(BANNER));
  out.refusedSettings = String(answers(s, "/api/settings")[0]?.status);
  await s.shot("account-refused-grant");
  await s.handshake("refused-grant");

  // Sign in from there: the page reloads on the account, its sealed settings open again.
  out.reopenReloaded = String(await reloads(s, async () => {
    await pick(s, "Sign in", "Sign in in the browser");
    await s.handshake("reopen");
  }));
  await cornerShows(s, config.login);
  out.reopenCorner = await corner(s);
  await s.page.evaluate(() => { location.hash = "#/settings"; });
  await s.page.waitForSelector(".settings select[name=theme]:not([disabled])");
  out.reopenTheme = await s.page.$eval(".settings select[name=theme]", (e) => e.value);
  await s.shot("account-reopened");
  faults.push(...(await s.faults(again.csrf)));

  // Started again while the hub, and so its key, cannot be had.
  await s.page.close();
  await s.handshake("hub-away");
  again = await reopen(s, config);
  await s.waitText(BANNER);
  out.lockedCorner = await corner(s);
  out.lockedSettings = String(answers(s, "/api/settings")[0]?.status);
  await s.shot("account-locked");
  await s.handshake("locked");

  // The reset from the banner: the list of what went, then the page loads again unlocked.
  await clickText(s, ".panel-locked button", "Reset profile…");
  await s.page.waitForFunction(() => document.activeElement?.closest(".dialog"));
  await s.page.click(".dialog input[type=checkbox]");
  const reload = s.page.waitForNavigation({ waitUntil: "domcontentloaded", timeout: 300000 });
  const resetAnswer = s.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/profile/reset");
  await clickText(s, ".dialog button", "Reset");
  out.resetAnswer = await (await resetAnswer).text();
  await s.page.waitForFunction(() => document.querySelector(".dialog .removed"), { polling: 50 });
  out.removed = await s.page.evaluate(() => [...document.querySelectorAll(".dialog .removed li")].map((l) => l.innerText).join(","));
  await s.shot("account-reset");
  await reload;
  await s.ready();
  await s.waitText("Profile reset. Removed: ");
  out.resetNotice = await s.page.evaluate(() => [...document.querySelectorAll(".notice-text")].map((e) => e.textContent).join("|"));
  out.bannerAfterReset = String((await s.text()).includes(BANNER));
  await s.handshake("reset");

  // The next sign-in (the same account: no reload) seals the emptied profile afresh.
  const logins = answers(s, "/api/auth/login").length;
  await pick(s, "Switch account", "Sign in in the browser");
  await s.handshake("resign");
  out.resignLogin = String((await answered(s, "/api/auth/login", logins)).status);
  await s.page.waitForFunction(() => !document.querySelector(".account .muted[role=status]"), { polling: 50 });
  out.resignCorner = await corner(s);
  await s.shot("account-resealed");
  out.faults = [...faults, ...(await s.faults(again.csrf))].join("\n");
  return out;
});
