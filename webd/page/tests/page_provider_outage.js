"use strict";
// A sign-in provider in trouble while the page is open: the daemon's refresh cannot get an answer,
// and the header, the account's tag state and the Cloud view keep the account signed in; the Cloud
// view offers no sign-in but says the provider could not answer and to try again later. With the
// provider back, the Cloud view reads the account's status again without a new sign-in.
const { run, pickFromMenu: pick, reloads } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const LONG = { timeout: 180000, polling: 50 };
const corner = (s) => s.page.evaluate(() => document.querySelector(".account")?.innerText.replace(/\s+/g, " ").trim() ?? "");
const notices = (s) => s.page.evaluate(() => [...document.querySelectorAll(".notice")].map((n) => n.innerText.trim()).join("\n"));

// The tag state the page reads from the daemon now.
const tagSignedIn = (s) =>
  s.page.evaluate(async () => {
    const m = await import("/ui/people.js");
    await m.loadMe();
    return String(m.people.get().me?.signedIn);
  });

const clearNotices = (s) => s.page.evaluate(async () => (await import("/ui/panels.js")).notices.set({ list: [] }));

// Leaves the Cloud view and opens it again, so it asks the daemon for the account's status anew.
async function reopenCloud(s) {
  await s.page.evaluate(() => { location.hash = "#transfers"; });
  await s.page.waitForFunction(() => !document.querySelector(".cloud-view"), LONG);
  await s.page.evaluate(() => { location.hash = "#cloud"; });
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
  await s.page.evaluate(() => { location.hash = "#cloud"; });
  await s.page.waitForFunction(() => document.querySelector(".cloud-view"), LONG);

  // The provider answers its token endpoint 503 from now on, and the daemon's token has expired.
  await s.handshake("outage");
  await clearNotices(s);
  await reopenCloud(s);
  await s.page.waitForFunction(() => /sign-in provider|signed in/.test(document.querySelector(".notices")?.innerText ?? "") ||
    document.querySelector(".cloud-signed-out"), LONG);
  out.outageNotice = await notices(s);
  out.outageSignInOffered = String(await s.page.evaluate(() => !!document.querySelector(".cloud-signed-out")));
  out.outageCloud = String(await s.page.evaluate(() => !!document.querySelector(".cloud-view")));
  out.outageHeader = await corner(s);
  out.outageTag = await tagSignedIn(s);
  await s.shot("provider-outage");

  // The provider answers again: the next status read has its token, with no new sign-in (this hub
  // keeps no storage, so it is the hub's own answer the view shows then).
  await s.handshake("back");
  await clearNotices(s);
  await reopenCloud(s);
  await s.page.waitForFunction(() => document.querySelector(".notice") || document.querySelector(".cloud-status") ||
    document.querySelector(".cloud-signed-out"), LONG);
  out.backNotice = await notices(s);
  out.backSignInOffered = String(await s.page.evaluate(() => !!document.querySelector(".cloud-signed-out")));
  out.backHeader = await corner(s);
  out.backTag = await tagSignedIn(s);
  await s.shot("provider-back");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
