"use strict";
// Steps of the People view that page scripts share, each through the view's own controls: the view
// opened, a handle claimed in its dialog, the inbox line once the inbox is up, a person looked up
// and asked to be a contact, a contact's row waited for in a state, a conversation opened and a
// message sent, files offered to a handle through the chooser, an incoming offer accepted into a
// picked folder, and the security-code dialog read and answered.
const { trace, willPick } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");
const { clickText, typeInto } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js");

const POLL = { polling: 50 };

async function openPeople(s) {
  await s.page.evaluate(() => { location.hash = "#/people"; });
  await s.page.waitForFunction(() => document.querySelector(".offer-lists") && document.querySelector(".own-tag"), POLL);
}

// The claim dialog: the handle typed, its availability shown, claimed; the view then names it.
async function claim(s, handle) {
  trace("claim @" + handle);
  await clickText(s, ".people-me button", "Choose your @tag…");
  await typeInto(s, ".claim input[name=tag]", handle);
  await s.page.waitForSelector(".claim-available");
  await clickText(s, ".claim button", "Claim");
  await s.page.waitForFunction((h) => document.querySelector(".own-tag")?.textContent === "Your tag: @" + h, POLL, handle);
}

// The inbox line once the page has had the inbox's "up" push.
async function inboxLine(s) {
  await s.page.waitForFunction(async () => (await import("/ui/shell.js")).tagEvents.get().list.some((e) => e.event === "inbox" && e.up === true), POLL);
  await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return s.page.$eval(".inbox-state", (e) => e.textContent);
}

// Looks `tag` up and asks them to be a trusted contact.
async function askContact(s, tag) {
  trace("ask @" + tag);
  await typeInto(s, ".resolve input", "@" + tag);
  await clickText(s, ".resolve button", "Look up");
  // The button of an earlier lookup is there until this one's answer names `tag`.
  await s.page.waitForFunction((t) => document.querySelector(".resolve .resolved .name")?.textContent === "@" + t, POLL, tag);
  await clickText(s, ".resolve button", "Add as trusted contact");
}

// The text of the contact row of `tag` once it holds `state` ("request sent", "wants to add you",
// "contact ·").
async function contactRow(s, tag, state) {
  await s.page.waitForFunction((t, x) => document.querySelector(`.contacts li[data-tag="${t}"]`)?.textContent.includes(x), POLL, tag, state);
  trace("contact @" + tag + " " + state);
  return s.page.$eval(`.contacts li[data-tag="${tag}"]`, (e) => e.textContent);
}

const acceptContact = (s, tag) => clickText(s, `.contacts li[data-tag="${tag}"] button`, "Accept");

// Opens the conversation with `peer` from the chat list; it is drawn once its history came.
async function openChat(s, peer) {
  await s.page.waitForFunction((p) => document.querySelector(`.chat-panel li[data-peer="${p}"] .chat-open`), POLL, peer);
  await s.page.evaluate((p) => document.querySelector(`.chat-panel li[data-peer="${p}"] .chat-open`).click(), peer);
  await s.page.waitForSelector(`.conversation[data-peer="${peer}"] .message, .conversation[data-peer="${peer}"] .no-messages`);
}

const messages = (s) =>
  s.page.evaluate(() => [...document.querySelectorAll(".conversation .message")].map((m) => (m.classList.contains("out") ? "> " : "< ") + m.querySelector(".body").textContent));

// Sends `body` in the open conversation; done once the page shows it as sent.
async function say(s, body) {
  trace("say " + body);
  await s.page.type(".compose textarea", body);
  await clickText(s, ".compose button", "Send");
  await s.page.waitForFunction((b) => [...document.querySelectorAll(".conversation .message.out .body")].some((e) => e.textContent === b), POLL, body);
}

// Waits until the open conversation shows `body` as received.
const heard = (s, body) =>
  s.page.waitForFunction((b) => [...document.querySelectorAll(".conversation .message.in .body")].some((e) => e.textContent === b), POLL, body);

const offerPosts = (s) => s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/offers")).length;

// Offers `paths` (files, or folders when `kind` is "folders") to `to` as typed; done once the own
// offer is listed with its files held here.
async function offerTo(s, config, to, paths, kind) {
  trace("offer to " + to + ": " + paths.join(" "));
  willPick(config, paths);
  await typeInto(s, ".send-person input[name=to]", to);
  await clickText(s, ".send-person button", kind === "folders" ? "Choose folder…" : "Choose files…");
  await s.page.waitForFunction((n) => document.querySelectorAll(".send-person .paths li").length === n, POLL, paths.length);
  const before = offerPosts(s);
  await clickText(s, ".send-person button", "Send files");
  await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/tag/offers"), before + 1);
  await s.page.waitForFunction(() => !document.querySelector(".send-person .paths"), POLL);
  await s.page.waitForSelector(".offers-out li .offer-staged.staged");
}

// What the incoming offer from `from` reads, once it is listed.
async function incoming(s, from) {
  await s.page.waitForFunction((f) => [...document.querySelectorAll(".offers-in li .offer-text")].some((e) => e.textContent.includes("@" + f)), POLL, from);
  return s.page.evaluate((f) => {
    const li = [...document.querySelectorAll(".offers-in li")].find((e) => e.querySelector(".offer-text").textContent.includes("@" + f));
    return { id: li.dataset.id, text: li.querySelector(".offer-text").textContent, stranger: !!li.querySelector(".offer-stranger") };
  }, from);
}

// Accepts the incoming offer `id` into `dest` as the chooser gives it.
async function acceptInto(s, config, id, dest) {
  trace("accept " + id + " into " + dest);
  willPick(config, [dest]);
  await s.page.evaluate((i) => {
    const li = document.querySelector(`.offers-in li[data-id="${i}"]`);
    [...li.querySelectorAll("button")].find((b) => b.textContent.trim() === "Accept into…").click();
  }, id);
  await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/tag/offers/" + id + "/accept"));
}

// The security-code dialog on top, once one is up: its lead text, peer line, code and whether it
// warns.
async function sasDialog(s) {
  await s.page.waitForSelector(".dialog .sas-code");
  return s.page.evaluate(() => {
    const d = [...document.querySelectorAll(".dialog")].find((x) => x.querySelector(".sas-code"));
    return { lead: d.querySelector(".sas-lead").textContent, peer: d.querySelector(".sas-peer")?.textContent ?? "",
      code: d.querySelector(".sas-code").textContent, warning: d.classList.contains("dialog-warning") };
  });
}

// Answers the dialog on top with `label` ("Codes match" or "They differ"); done once the page
// posted the answer.
async function answerSas(s, label) {
  trace("answer " + label);
  const before = s.requests.filter((r) => r.url.endsWith("/api/confirm-sas")).length;
  await clickText(s, ".dialog button", label);
  await s.waitRequest((r) => r.url.endsWith("/api/confirm-sas"), before + 1);
}

module.exports = { openPeople, claim, inboxLine, askContact, contactRow, acceptContact, openChat, messages, say, heard, offerTo, incoming, acceptInto, sasDialog, answerSas };
