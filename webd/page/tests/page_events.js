"use strict";
// The page on the daemon's real event stream. "cards": the transfers published before the page
// opened come from the socket's snapshot, and again after a reload; a live event and an identity-tag
// push arrive after. "sas": questions the security-code bridge asks, answered by Escape and by
// "Codes match", and one answered after its wait ended. "asking": a host card and a receiving card
// whose security codes the bridge asks, each named so while its question is open.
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

// The state word of the card with that heading, once it is `word`.
async function stateOf(s, heading, word) {
  await s.page.waitForFunction((h, w) => {
    const card = [...document.querySelectorAll("article.card")].find((c) => c.querySelector("h3")?.textContent === h);
    return card?.querySelector(".state")?.textContent === w;
  }, { polling: 50 }, heading, word);
  return s.page.evaluate(() => [...document.querySelectorAll("article.card")].map((c) => c.querySelector("h3").textContent + ": " + c.querySelector(".state").textContent).sort().join(" | "));
}

async function askingFlow(s, config) {
  const out = {};
  const asked = "Verify the security code";
  await s.open({ colorScheme: config.scheme });
  await s.page.waitForFunction(() => document.querySelectorAll("article.card").length === 2, { polling: 50 });
  out.before = await stateOf(s, "Sending", "Waiting for the receiver");
  await s.handshake("host-asked");
  await s.page.waitForSelector(".dialog .sas-code");
  out.hostAsked = await stateOf(s, "Sending", asked);
  await s.shot("events-host-asked-" + config.scheme);
  await s.page.click(".dialog button.primary");
  out.hostAnswered = await stateOf(s, "Sending", "Waiting for the receiver");
  await s.handshake("receiver-asked");
  await s.page.waitForSelector(".dialog .sas-code");
  out.receiverAsked = await stateOf(s, "Receiving", asked);
  await s.page.keyboard.press("Escape");
  out.receiverAnswered = await stateOf(s, "Receiving", "Connected, waiting for the file list");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
}

const FLOWS = { cards: cardsFlow, sas: sasFlow, asking: askingFlow };
run(async (s, config) => FLOWS[config.flow](s, config));
