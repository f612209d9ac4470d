"use strict";
// Steps of the Storage view that page scripts share: the chooser's next answer, the POST bodies a
// route got, the listing's rows, clicks on buttons by their text, typing into a field, a new
// connection filled in the editor, a connection's Connect, the wait until no transfer runs or read
// is due, and the transfers' finals.
const fs = require("fs");
const { sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const willPick = (config, paths) => fs.writeFileSync(config.pick, paths.map((p) => p + "\n").join(""));
const bodies = (s, route) => s.requests.filter((r) => r.method === "POST" && r.url.endsWith(route)).map((r) => r.body);
const rows = (s) => s.page.evaluate(() => [...document.querySelectorAll(".s3-files .windowed .row .name")].map((e) => e.textContent));

async function clickText(s, selector, text) {
  await s.page.waitForFunction((sel, x) => [...document.querySelectorAll(sel)].some((b) => b.textContent.trim() === x && !b.disabled), {}, selector, text);
  await s.page.evaluate((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.textContent.trim() === x && !b.disabled).click(), selector, text);
}

async function typeInto(s, selector, text) {
  await s.page.waitForSelector(selector);
  await s.page.evaluate((sel) => { const i = document.querySelector(sel); i.focus(); i.select?.(); }, selector);
  await s.page.keyboard.press("Backspace");
  if (text) await s.page.type(selector, text);
}

// `f` (a function or its text) runs in the page: it sees no variable of the script's.
async function waitRows(s, f) {
  await s.page.waitForFunction(`(${f})([...document.querySelectorAll(".s3-files .windowed .row .name")].map((e) => e.textContent))`, { polling: 50 });
}

async function rowButton(s, name, label) {
  await s.page.waitForFunction((n) => [...document.querySelectorAll(".s3-files .windowed .row .name")].some((e) => e.textContent === n), {}, name);
  await s.page.evaluate((n, l) => {
    const row = [...document.querySelectorAll(".s3-files .windowed .row")].find((r) => r.querySelector(".name").textContent === n);
    [...row.querySelectorAll("button")].find((b) => b.textContent.trim() === l).click();
  }, name, label);
}

async function connectRow(s, name) {
  await s.page.waitForFunction((n) => [...document.querySelectorAll(".s3-profile .name")].some((e) => e.textContent === n), {}, name);
  await s.page.evaluate((n) => {
    const row = [...document.querySelectorAll(".s3-profile")].find((r) => r.querySelector(".name").textContent === n);
    [...row.querySelectorAll("button")].find((b) => b.textContent.trim() === "Connect").click();
  }, name);
}
// A folder made with New folder… in the folder shown, then entered.
async function newFolderEntered(s, name) {
  await clickText(s, ".s3-files .row-buttons button", "New folder…");
  await s.page.type(".dialog input", name);
  await clickText(s, ".dialog button", "Create");
  await waitRows(s, `(n) => n.includes(${JSON.stringify(name)})`);
  await clickText(s, ".s3-files .windowed button.name", name);
  await s.page.waitForFunction((n) => document.querySelector(".s3-files .crumbs [aria-current]")?.textContent === n, {}, name);
}

// A new connection in the editor from the MinIO preset.
async function newS3(s, config, name, bucket, secret) {
  await clickText(s, ".s3-connections button", "+ New integration");
  await s.page.waitForSelector(".s3-editor select");
  await s.page.select(".s3-editor select", "minio");
  await typeInto(s, ".s3-editor input[name=s3-endpoint]", config.endpoint);
  await typeInto(s, ".s3-editor input[name=s3-name]", name);
  await typeInto(s, ".s3-editor input[name=s3-bucket]", bucket);
  await typeInto(s, ".s3-editor input[name=s3-accessKey]", config.accessKey);
  await typeInto(s, ".s3-editor input[name=s3-secret]", secret);
  await s.page.evaluate(() => {
    for (const l of document.querySelectorAll(".s3-editor label.check")) if (/HTTP|Path/.test(l.textContent)) { const i = l.querySelector("input"); if (!i.checked) i.click(); }
  });
}

// Waits until no storage transfer runs and no read of the table is due.
async function settle(s, limit_ms = 240000) {
  const deadline = Date.now() + limit_ms;
  for (;;) {
    const st = await s.page.evaluate(async () => {
      const m = await import("/ui/storage_api.js");
      return { ...m.storagePollState(), active: m.storageTransfers.get().list.some((e) => e.active) };
    });
    if (!st.reading && !st.due && !st.active) return;
    if (Date.now() > deadline) throw new Error("transfers never ended");
    await sleep(50);
  }
}
const finals = (s) => s.page.evaluate(() => [...document.querySelectorAll(".s3-transfers .ct-row")].map((r) =>
  r.querySelector(".ct-head .name").textContent + " | " + (r.querySelector(".ct-final")?.textContent ?? "")).join("\n"));

module.exports = { willPick, bodies, rows, clickText, typeInto, waitRows, rowButton, connectRow, settle, finals, newFolderEntered, newS3 };
