"use strict";
// Steps of the Cloud view that page scripts share: the listing's rows, a row's action menu, a name
// typed into a dialog, going
// into a folder and back to the top, a tab of the view, and the wait until no cloud transfer runs
// or read of the table is due (the page's own timers, not fake ones).
const { sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { clickText } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js");

const cloudRows = (s) => s.page.evaluate(() => [...document.querySelectorAll(".cloud-files .windowed .row .name")].map((e) => e.textContent));

async function waitCloudRows(s, f) {
  await s.page.waitForFunction(`(${f})([...document.querySelectorAll(".cloud-files .windowed .row .name")].map((e) => e.textContent))`, { polling: 50 });
}

// Opens a row's action menu and picks `item` in it.
async function rowAction(s, name, item) {
  await s.page.waitForFunction((n) => [...document.querySelectorAll(".cloud-files .windowed .row .name")].some((e) => e.textContent === n), {}, name);
  await s.page.evaluate((n) => {
    const row = [...document.querySelectorAll(".cloud-files .windowed .row")].find((r) => r.querySelector(".name").textContent === n);
    row.querySelector(".menu > button").click();
  }, name);
  await clickText(s, ".cloud-files .menu-items button", item);
}

// Types `name` over what a dialog's text field holds, presses its `ok` button and waits until the
// dialog has gone.
async function nameInDialog(s, name, ok) {
  await s.page.waitForFunction(() => document.querySelector(".dialog input[type=text]"));
  await s.page.evaluate(() => document.querySelector(".dialog input[type=text]").select());
  await s.page.type(".dialog input[type=text]", name);
  await clickText(s, ".dialog button", ok);
  await s.page.waitForFunction(() => !document.querySelector(".dialog"));
}

async function into(s, folder) {
  await clickText(s, ".cloud-files .windowed button.name", folder);
  await s.page.waitForFunction((f) => document.querySelector(".cloud-files .crumbs [aria-current]")?.textContent === f, {}, folder);
}

async function toTop(s) {
  await clickText(s, ".cloud-files .crumbs button", "My files");
  await s.page.waitForFunction(() => document.querySelector(".cloud-files .crumbs [aria-current]")?.textContent === "My files");
}

async function cloudTab(s, label) {
  await clickText(s, ".cloud-view .tabs button", label);
  await s.page.waitForFunction((l) => document.querySelector(".cloud-view .tabs [aria-selected=true]")?.textContent.trim() === l, {}, label);
}

async function cloudSettle(s, limit_ms = 240000) {
  const deadline = Date.now() + limit_ms;
  for (;;) {
    const running = await s.page.evaluate(async () => {
      const m = await import("/ui/cloud_transfers.js");
      return m.pollState().reading || m.cloudTransfers.get().list.some((e) => e.active);
    });
    if (!running) return;
    if (Date.now() > deadline) throw new Error("cloud transfers never ended");
    await sleep(50);
  }
}

const cloudFinals = (s) => s.page.evaluate(() => [...document.querySelectorAll(".ct-row")].map((r) =>
  r.querySelector(".ct-head .name").textContent + " | " + (r.querySelector(".ct-final")?.textContent ?? "")).join("\n"));

module.exports = { cloudRows, waitCloudRows, rowAction, nameInDialog, into, toTop, cloudTab, cloudSettle, cloudFinals };
