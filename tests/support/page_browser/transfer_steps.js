"use strict";
// Steps of the Transfers view that page scripts share: the chooser's next answer, the buttons of
// the Send and Receive forms and of the cards, a card's view by its heading, a card's session ended,
// and hosting or joining a code as a person does it (choose, type the code, press the button).
const fs = require("fs");

// The steps go to standard error, each with the seconds since the script began: a script that
// times out leaves them in the test's message, and a slow step shows where the time went.
// The driver adds the last of them to the error of a script that failed.
const began = Date.now();
const steps = (globalThis.quarnSteps ??= []);
const trace = (line) => {
  const stamped = `[${((Date.now() - began) / 1000).toFixed(1)} s] ${line}`;
  steps.push(stamped);
  if (steps.length > 40) steps.shift();
  console.error(stamped);
};

// The chooser's next answer.
const willPick = (config, paths) => fs.writeFileSync(config.pick, paths.map((p) => p + "\n").join(""));

// Clicks the button (or button-like label) whose text is `text`, inside `scope` (a selector).
const click = (s, scope, text) =>
  s.page.evaluate((sc, x) => {
    const b = [...document.querySelectorAll(sc + " button, " + sc + " label.button")].find((e) => e.innerText.trim() === x && !e.disabled);
    if (!b) throw new Error("no button " + x + " in " + sc);
    b.click();
  }, scope, text);

// Types into the text field of `scope`.
const type = async (s, scope, value) => {
  await s.page.click(scope + " input[type=text]", { clickCount: 3 });
  await s.page.type(scope + " input[type=text]", value);
};

const SEND = 'section[aria-labelledby="send-title"]';
const RECEIVE = 'section[aria-labelledby="receive-title"]';

// What a card shows, found by its heading ("Sending" or "Receiving"); null when there is none.
function cardView(heading) {
  const card = [...document.querySelectorAll("article.card")].find((c) => c.querySelector("h3")?.textContent === heading);
  if (!card) return null;
  const names = (sel) => [...card.querySelectorAll(sel + " .name")].map((n) => n.textContent);
  return {
    state: card.querySelector(".state")?.textContent ?? "",
    offered: names(".host-files .windowed"),
    onOffer: names(".peer-files .windowed"),
    ready: [...card.querySelectorAll(".ready li")].map((l) => l.textContent),
    receivers: [...card.querySelectorAll(".receivers tbody tr")].map((r) => r.innerText),
    speed: card.querySelector(".speedtest p")?.textContent ?? "",
    progress: card.querySelector(".progress")?.innerText ?? "",
    pausable: [...card.querySelectorAll("button")].some((b) => b.innerText.trim() === "Pause" && !b.disabled),
    text: card.innerText,
  };
}

const view = (s, heading) => s.page.evaluate(cardView, heading);
async function until(s, heading, test, what) {
  const deadline = Date.now() + 150000;
  for (;;) {
    const v = await view(s, heading);
    if (v && test(v)) {
      trace(heading + " " + what);
      return v;
    }
    if (Date.now() > deadline) throw new Error(`${heading} never ${what}: ${JSON.stringify(v)}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Clicks a button of the card with that heading.
const cardClick = (s, heading, text) =>
  trace("click " + heading + " " + text) || s.page.evaluate((h, x) => {
    const card = [...document.querySelectorAll("article.card")].find((c) => c.querySelector("h3")?.textContent === h);
    const b = [...card.querySelectorAll("button")].find((e) => (e.getAttribute("aria-label") ?? e.innerText.trim()) === x && !e.disabled);
    if (!b) throw new Error("no button " + x + " on " + h);
    b.click();
  }, heading, text);

// Ticks the boxes of the peer's files named `names` on the receiving card.
const tick = (s, names) =>
  s.page.evaluate((ns) => {
    const card = [...document.querySelectorAll("article.card")].find((c) => c.querySelector("h3")?.textContent === "Receiving");
    for (const row of card.querySelectorAll(".peer-files label.check"))
      if (ns.includes(row.querySelector(".name").textContent)) row.querySelector("input").click();
  }, names);

// Ends the card's session, unless the other side has ended it already.
async function disconnect(s, heading) {
  const v = await view(s, heading);
  if (!v.text.includes("Dismiss")) await cardClick(s, heading, "Disconnect").catch(() => {});
  await until(s, heading, (w) => w.text.includes("Dismiss"), "ended");
}

const notices = (s) => s.page.evaluate(() => [...document.querySelectorAll(".notice-text")].map((n) => n.textContent));

// The text of the newest notice that `act` brings. The notices shown before are marked first: the
// oldest give way to new ones, so their number may not grow.
async function newNotice(s, act) {
  await s.page.evaluate(() => document.querySelectorAll(".notice").forEach((n) => { n.dataset.seen = "1"; }));
  await act();
  await s.page.waitForFunction(() => document.querySelector(".notice:not([data-seen]) .notice-text"), { polling: 50 });
  return s.page.evaluate(() => [...document.querySelectorAll(".notice:not([data-seen]) .notice-text")].pop().textContent);
}

async function host(s, config, paths, kind) {
  trace("host " + paths.join(" "));
  willPick(config, paths);
  await click(s, SEND, kind === "folders" ? "Choose folder…" : "Choose files…");
  await s.page.waitForFunction((n) => document.querySelectorAll(".paths li").length === n, { polling: 50 }, paths.length);
  await type(s, SEND, config.code);
  trace("click Start sending");
  await click(s, SEND, "Start sending");
}

// Joins the config's code into `dest` as the chooser gives it; `shown`: the folder the page gets
// instead, when the chooser's answer is replaced on its way.
async function join(s, config, dest, shown = dest) {
  trace("join into " + dest);
  willPick(config, [dest]);
  await click(s, RECEIVE, "Choose…");
  await s.page.waitForFunction((d) => document.querySelector(".dest .name")?.textContent === d, { polling: 50 }, shown);
  await type(s, RECEIVE, config.code);
  trace("click Join");
  await click(s, RECEIVE, "Join");
}

module.exports = { trace, willPick, click, type, SEND, RECEIVE, cardView, view, until, cardClick, tick, disconnect, notices, newNotice, host, join };
