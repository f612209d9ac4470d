"use strict";
// The tools of a signed-in daemon's page, through their controls: in the Speedtest view, the
// server test pointed at the world's hub for a second each way, run once to its end and
// once cancelled while it runs, the bonding choice with its address list, and the hardware test
// started and cancelled; in the settings view, the firewall card's add and remove (answered in the
// card's own words on a machine without that firewall). The test checks the daemon's own answers
// at the named steps.
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { clickText, typeInto } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js");

const text = (s, selector) => s.page.evaluate((sel) => (document.querySelector(sel)?.innerText ?? "").replace(/\s+/g, " ").trim(), selector);
const isSettingsPost = (r) => r.method === "POST" && r.url.endsWith("/api/settings");

// Changes a field of the server test (its change is saved as a setting) and waits for the save.
async function setField(s, selector, value) {
  const n = s.requests.filter(isSettingsPost).length;
  await typeInto(s, selector, value);
  await s.page.keyboard.press("Tab");
  await s.waitRequest(isSettingsPost, n + 1);
}

// The server test's status as the daemon last told the page: true while it runs.
const stRunning = (s) => s.page.evaluate(() => !!document.querySelector(".speedtest .actions button:not(.primary)"));

run(async (s, config) => {
  const out = {};
  await s.open();
  await s.page.evaluate(() => { location.hash = "#/speedtest"; });
  await s.page.waitForSelector(".speedtest select");

  // The world's hub as "another server", a second each way.
  const n = s.requests.filter(isSettingsPost).length;
  await s.page.evaluate(() => {
    const select = document.querySelector(".speedtest label.field select");
    select.value = [...select.options].at(-1).value;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
  await s.page.waitForSelector('.speedtest input[placeholder="https://"]');
  await setField(s, '.speedtest input[placeholder="https://"]', config.server);
  out.serverSaved = s.requests.filter(isSettingsPost).slice(n).map((r) => r.body).join("\n");
  await setField(s, '.speedtest input[type=number][max="20"]', "1");

  // Run to its end: its figures go into the history.
  await clickText(s, ".speedtest .actions button", "Start");
  await s.page.waitForFunction(() => document.querySelector(".speedtest .st-history tbody tr, .speedtest .st-live .error-text"),
    { polling: 100, timeout: 120000 });
  await s.page.waitForFunction(() => !document.querySelector(".speedtest .actions button:not(.primary)"), { polling: 100 });
  out.firstRun = await text(s, ".speedtest");
  await s.shot("tools-speedtest");
  await s.handshake("measured");

  // Again, cancelled while it runs.
  await clickText(s, ".speedtest .actions button", "Start");
  const deadline = Date.now() + 60000;
  while (!(await stRunning(s)) && Date.now() < deadline) await sleep(20);
  await clickText(s, ".speedtest .actions button", "Cancel");
  await s.page.waitForFunction(() => !document.querySelector(".speedtest .actions button:not(.primary)"), { polling: 100 });
  await s.handshake("cancelled");

  // Bonding: the addresses this machine can bond from, then back to one link.
  const bond = ".speedtest label.check input[type=checkbox]";
  let m = s.requests.filter(isSettingsPost).length;
  const listed = s.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/interfaces");
  await s.page.click(bond);
  await s.waitRequest(isSettingsPost, m + 1);
  out.interfaces = String((await listed).status());
  await s.page.waitForFunction(() => document.querySelector(".speedtest fieldset.ifaces"), { polling: 50 });
  out.bondChoice = await text(s, ".speedtest fieldset.ifaces");
  m = s.requests.filter(isSettingsPost).length;
  await s.page.click(bond);
  await s.waitRequest(isSettingsPost, m + 1);

  // The hardware test, cancelled while it runs.
  await clickText(s, ".bench .actions button", "Start test");
  await clickText(s, ".bench .actions button", "Cancel");
  await s.page.waitForFunction(() => ![...document.querySelectorAll(".bench .actions button")].some((b) => b.textContent.trim() === "Cancel"), { polling: 100 });
  out.bench = await text(s, ".bench");
  await s.shot("tools-bench");
  await s.handshake("bench");

  // The firewall card: both changes from its menu, each answered in the card.
  await s.page.evaluate(() => { location.hash = "#/settings"; });
  await s.page.waitForFunction(() => document.querySelector(".firewall .fw-status")?.textContent.startsWith("The firewall is"), { polling: 100 });
  out.firewall = await text(s, ".firewall .fw-status");
  for (const [item, key] of [["Add rule", "fwAdd"], ["Remove rule", "fwRemove"]]) {
    await s.page.waitForFunction(() => !document.querySelector(".firewall .fw-message"), { polling: 100, timeout: 20000 }).catch(() => {});
    await clickText(s, ".firewall .menu > button", "More…");
    await clickText(s, ".firewall .menu-items button", item);
    await s.page.waitForFunction(() => document.querySelector(".firewall .fw-message"), { polling: 50 });
    out[key] = await text(s, ".firewall .fw-message");
  }

  await s.shot("tools-settings");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
