"use strict";
// A sign-in the provider stops honouring while the page is open: once the daemon's refresh is
// refused, the header, the account's tag state and the Cloud view all say signed out, and Sign in
// from the Cloud view signs in again, after which every view shows the account once more.
const { run, pickFromMenu: pick, reloads } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const LONG = { timeout: 180000, polling: 50 };
const corner = (s) => s.page.evaluate(() => document.querySelector(".account")?.innerText.replace(/\s+/g, " ").trim() ?? "");
// The tag state as the page holds it (the People view's store, which the daemon's pushes refresh).
const tagMe = (s) => s.page.evaluate(async () => JSON.stringify((await import("/ui/people.js")).people.get().me ?? null));
const cloudText = (s) => s.page.evaluate(() => document.querySelector("main")?.innerText.replace(/\s+/g, " ").trim() ?? "");

// Waits until the tag state the page holds says `signedIn`; with `ask`, the page reads it again
// while it waits, else only the daemon's pushes may bring it.
async function tagSignedIn(s, signedIn, ask) {
  await s.page.waitForFunction(async (want, again) => {
    const m = await import("/ui/people.js");
    if (again) await m.loadMe();
    return m.people.get().me?.signedIn === want;
  }, { timeout: 180000, polling: 250 }, signedIn, ask);
}

run(async (s, config) => {
  const out = {};
  await s.open({});
  await s.page.waitForFunction(() => /Not signed in/.test(document.querySelector(".account")?.innerText ?? ""), LONG);

  await reloads(s, async () => {
    await pick(s, ".account", "Sign in", "Sign in in the browser");
    await s.handshake("first");
  });
  await s.page.waitForFunction(() => /gina/.test(document.querySelector(".account")?.innerText ?? ""), LONG);
  out.signedIn = await corner(s);
  // The daemon's account task takes the account up; the page reads the tag state it then gives.
  await tagSignedIn(s, true, true);
  out.tagBefore = String(JSON.parse(await tagMe(s))?.signedIn);
  await s.page.evaluate(() => { location.hash = "#cloud"; });
  await s.page.waitForFunction(() => document.querySelector(".cloud-view"), LONG);
  await s.shot("refused-grant-before");

  // The provider refuses the grant from now on; the next page that needs a fresh token finds out.
  await s.handshake("revoked");
  await s.page.evaluate(() => { location.hash = "#transfers"; });
  await s.page.waitForFunction(() => !document.querySelector(".cloud-view"), LONG);
  await s.page.evaluate(() => { location.hash = "#cloud"; });
  await s.page.waitForFunction(() => document.querySelector(".cloud-signed-out"), LONG);
  // Every view follows the one answer: the header and the tag state without any click.
  await s.page.waitForFunction(() => /Not signed in/.test(document.querySelector(".account")?.innerText ?? ""), LONG);
  await tagSignedIn(s, false, false);
  out.headerAfter = await corner(s);
  out.tagAfter = String(JSON.parse(await tagMe(s))?.signedIn);
  out.cloudAfter = await cloudText(s);
  await s.shot("refused-grant-signed-out");

  // Sign in again from the Cloud view: a new sign-in at the provider, and the page shows the account.
  await reloads(s, async () => {
    await pick(s, ".cloud-signed-out", "Sign in", "Sign in in the browser");
    await s.handshake("again");
  });
  await s.page.waitForFunction(() => /gina/.test(document.querySelector(".account")?.innerText ?? ""), LONG);
  out.headerAgain = await corner(s);
  await s.page.evaluate(() => { location.hash = "#cloud"; });
  await s.page.waitForFunction(() => document.querySelector(".cloud-view") || document.querySelector(".cloud-signed-out"), LONG);
  out.cloudAgain = (await s.page.evaluate(() => !!document.querySelector(".cloud-view"))) ? "cloud" : await cloudText(s);
  await tagSignedIn(s, true, true);
  out.tagAgain = String(JSON.parse(await tagMe(s))?.signedIn);
  await s.shot("refused-grant-signed-in-again");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
