"use strict";
// The page on the daemon's real event stream. "cards": the transfers published before the page
// opened come from the socket's snapshot, and again after a reload; a live event and an identity-tag
// push arrive after. "sas": questions the security-code bridge asks, answered by Escape and by
// "Codes match", and one answered after its wait ended.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const cards = (s) => s.page.evaluate(() => [...document.querySelectorAll("article.card")].map((c) => c.innerText.replace(/\s+/g, " ")).sort());

async function cardsFlow(s, config) {
  const out = {};
  await s.open();
  await s.page.waitForFunction(() => document.querySelectorAll("article.card").length === 3, { polling: 50 });
  out.first = JSON.stringify(await cards(s));
  await s.page.reload({ waitUntil: "domcontentloaded" });
  await s.ready();
  await s.page.waitForFunction(() => document.querySelectorAll("article.card").length === 3, { polling: 50 });
  out.reloaded = JSON.stringify(await cards(s));
  await s.handshake("live");
  await s.waitText("Disconnected");
  await s.waitText(config.tagError);
  out.elements = String(await s.page.evaluate(() =>
    [...document.querySelectorAll("img")].filter((i) => !i.closest(".brand")).length + document.querySelectorAll("svg").length));
  out.faults = (await s.faults(config.csrf)).join("\n");
  await s.shot("events-cards");
  return out;
}

async function sasFlow(s, config) {
  const out = {};
  const shown = () => s.page.waitForFunction(() => document.querySelector('[role="dialog"]'), { polling: 50 });
  const gone = () => s.page.waitForFunction(() => !document.querySelector('[role="dialog"]'), { polling: 50 });
  const lead = () => s.page.evaluate(() => document.querySelector(".sas-lead").textContent + " | " + document.querySelector(".sas-code").textContent);
  await s.open();
  await s.waitText("Start sending");
  await s.handshake("open");
  await shown();
  out.q1 = await lead();
  await s.page.keyboard.press("Escape");
  await gone();
  await s.handshake("answered-1");
  await shown();
  out.q2 = await lead();
  await s.page.click(".dialog button.primary");
  await gone();
  await s.handshake("answered-2");
  await shown();
  await s.handshake("shown-3");
  await s.page.click(".dialog button.primary");
  await s.waitText("That security-code question has expired");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
}

run(async (s, config) => (config.flow === "cards" ? cardsFlow(s, config) : sasFlow(s, config)));
