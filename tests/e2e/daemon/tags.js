"use strict";
// Two people by their handles, each with a daemon and a browser profile of their own, through the
// People and Transfers views: alice and bob claim their handles, become contacts and chat; bob pins
// and mutes the conversation and pins a message, and all three are there after a reload; alice
// offers a folder to @bob, who accepts it into a picked folder; both confirm the first-time code
// and bob takes every file. Then bob's daemon comes back with a new identity and he publishes its
// key; alice's next offer asks her with the changed-key warning, which she refuses. Last alice
// deletes a message for both, has an offer declined and cancels another, switches offers by @tag
// off and on, forgets bob's key and removes him, and declines his next request; and she removes
// three people whose handles are words of the contact routes (@request, @accept, @decline), one
// in each state a contact can be in. The test checks
// the bytes, the pins, the preferences and the hub's rows at the named steps.
const fs = require("fs");
const path = require("path");
const { run, otherUser, DaemonPage } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { trace, view, until, cardClick, disconnect, notices } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");
const { clickText, typeInto } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js");
const P = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/people_steps.js");

const names = (ready) => ready.map((r) => r.split(" · ")[0]).sort().join(" ");
const toView = (p, hash) => p.page.evaluate((h) => { location.hash = h; }, hash);

// Clicks `label` in the conversation's head and waits for the daemon's answer to the saved
// preference.
async function setPref(p, label) {
  const saved = p.page.waitForResponse((r) => r.url().endsWith("/api/tag/chat-prefs") && r.request().method() === "POST");
  await clickText(p, ".conversation-head button", label);
  return (await saved).status();
}

// Ends the card with `heading` (when it still runs) and dismisses it.
async function dismiss(p, heading) {
  if (!(await view(p, heading))) return;
  await disconnect(p, heading);
  await cardClick(p, heading, "Dismiss");
  await p.page.waitForFunction((h) => ![...document.querySelectorAll("article.card h3")].some((e) => e.textContent === h), { polling: 50 }, heading);
}

run(async (s, config) => {
  const out = {};
  let b = await otherUser(config, config.b);
  for (const p of [s, b]) {
    await p.open();
    await P.openPeople(p);
  }
  trace("pages up");

  // Handles claimed in the claim dialog.
  await P.claim(s, config.handle);
  await P.claim(b, config.b.handle);
  out.aliceTag = await s.page.$eval(".own-tag", (e) => e.textContent);
  out.bobTag = await b.page.$eval(".own-tag", (e) => e.textContent);
  await s.handshake("claimed");
  out.aliceInbox = await P.inboxLine(s);
  out.bobInbox = await P.inboxLine(b);

  // alice asks, bob accepts: trusted contacts on both sides.
  await P.askContact(s, config.b.handle);
  await P.contactRow(s, config.b.handle, "request sent");
  await P.contactRow(b, config.handle, "wants to add you");
  await P.acceptContact(b, config.handle);
  out.bobContact = await P.contactRow(b, config.handle, "contact ·");
  out.aliceContact = await P.contactRow(s, config.b.handle, "contact ·");

  // A message each way, each by push.
  await P.openChat(s, config.b.handle);
  await P.say(s, config.hello);
  await b.page.waitForSelector(`.chats li[data-peer="${config.handle}"] .unread`);
  out.bobMark = await b.page.$eval(`.chats li[data-peer="${config.handle}"] .unread`, (e) => e.textContent);
  await P.openChat(b, config.handle);
  await P.heard(b, config.hello);
  await P.say(b, config.reply);
  await P.heard(s, config.reply);
  out.aliceChat = (await P.messages(s)).join("|");
  out.bobChat = (await P.messages(b)).join("|");

  // bob's preferences of the conversation, then a reload of his page.
  const saves = [await setPref(b, "Pin chat"), await setPref(b, "Mute")];
  const pinned = b.page.waitForResponse((r) => r.url().endsWith("/api/tag/chat-prefs") && r.request().method() === "POST");
  await b.page.evaluate((body) => {
    const m = [...document.querySelectorAll(".conversation .message")].find((e) => e.querySelector(".body").textContent === body);
    [...m.querySelectorAll("button")].find((x) => x.textContent.trim() === "Pin").click();
  }, config.hello);
  saves.push((await pinned).status());
  out.prefSaves = saves.join(" ");
  trace("reload");
  await b.page.reload({ waitUntil: "domcontentloaded" });
  await b.ready();
  await P.openPeople(b);
  await b.page.waitForFunction((h) => document.querySelector(`.chats li[data-peer="${h}"] .badge`), { polling: 50 }, config.handle);
  out.bobRowReloaded = await b.page.$eval(`.chats li[data-peer="${config.handle}"]`, (e) => e.innerText.replace(/\s+/g, " ").trim());
  await P.openChat(b, config.handle);
  await b.page.waitForSelector(".pin-bar .pin-body");
  out.bobPinBar = await b.page.$eval(".pin-bar .pin-body", (e) => e.textContent);
  out.bobHeadReloaded = await b.page.$$eval(".conversation-head button[aria-pressed]", (l) => l.map((e) => e.textContent + "=" + e.getAttribute("aria-pressed")).join(" "));
  await b.page.evaluate(() => document.querySelector(".people-chat").scrollIntoView());
  await b.shot("tags-chat-bob-reloaded");
  await s.handshake("prefs");

  // A folder offered to @bob, accepted into a picked folder; both compare the first-time code.
  await P.offerTo(s, config, "@" + config.b.handle, [config.folder], "folders");
  out.outgoing = await s.page.$eval(".offers-out li", (e) => e.innerText.replace(/\s+/g, " ").trim());
  const offer = await P.incoming(b, config.handle);
  out.incoming = offer.text;
  out.stranger = String(offer.stranger);
  await P.acceptInto(b, b.config, offer.id, config.b.dest);
  const asked = await P.sasDialog(s);
  const told = await P.sasDialog(b);
  out.aliceLead = asked.lead;
  out.alicePeer = asked.peer;
  out.bobLead = told.lead;
  out.bobPeer = told.peer;
  out.codesEqual = String(asked.code === told.code && asked.code.length > 0);
  await s.shot("tags-first-code-alice");
  await P.answerSas(s, "Codes match");
  await P.answerSas(b, "Codes match");
  await toView(b, "#/transfers");
  await until(b, "Receiving", (v) => v.onOffer.length === config.files, "listed");
  out.bobCardPeer = await b.page.$eval("article.card .peer-tag", (e) => e.textContent);
  await cardClick(b, "Receiving", "Select all");
  await cardClick(b, "Receiving", "Receive selected");
  out.ready = names((await until(b, "Receiving", (v) => v.ready.length === config.files, "received all")).ready);
  await toView(s, "#/transfers");
  await until(s, "Sending", () => true, "shown");
  out.aliceCardPeer = await s.page.$eval("article.card .peer-tag", (e) => e.textContent);
  await s.shot("tags-sent-alice");
  await b.shot("tags-received-bob");
  await s.handshake("received");
  await dismiss(b, "Receiving");
  await dismiss(s, "Sending");

  // bob's daemon comes back with a new identity; he publishes its key from his page.
  await P.openPeople(s);
  out.bobFaultsBefore = (await b.faults(b.config.csrf)).join("\n");
  await s.handshake("rekey");
  const next = JSON.parse(fs.readFileSync(path.join(config.sync, "bob.json"), "utf8"));
  await b.page.close();
  b = new DaemonPage(b.browser, { ...b.config, ...next });
  await b.open();
  await P.openPeople(b);
  await b.page.waitForFunction((h) => document.querySelector(".own-tag")?.textContent === "Your tag: @" + h, { polling: 50 }, config.b.handle);
  const published = b.page.waitForResponse((r) => r.url().endsWith("/api/tag/key"));
  await clickText(b, ".people-me button", "Publish my key again");
  out.published = String((await published).status());
  await b.waitText("Your key is published again.");
  await b.handshake("published");

  // alice's next offer: the changed key is the question's warning; she refuses.
  await P.offerTo(s, config, "@" + config.b.handle, [config.second], "files");
  const again = await P.incoming(b, config.handle);
  await P.acceptInto(b, b.config, again.id, config.b.dest2);
  const warned = await P.sasDialog(s);
  out.changedLead = warned.lead;
  out.changedWarning = String(warned.warning);
  out.changedPeer = warned.peer;
  await s.shot("tags-key-changed-alice");
  await P.answerSas(s, "They differ");
  await s.page.waitForFunction(() => !document.querySelector(".dialog .sas-code"), { polling: 50 });
  await toView(s, "#/transfers");
  out.aliceEnd = (await until(s, "Sending", (v) => v.text.includes("Dismiss"), "ended")).state;
  out.bobAsked = String(!!(await b.page.$(".dialog .sas-code")));
  await toView(b, "#/transfers");
  out.bobCard = ((await view(b, "Receiving")) ?? { state: "none" }).state;
  await s.shot("tags-refused-alice");
  await b.shot("tags-refused-bob");
  await s.handshake("refused");
  out.bobNotices = (await notices(b)).join("\n");
  out.notices = (await notices(s)).join("\n");

  // alice tidies up in People: her first message deleted for both; an offer to @bob that he
  // declines and one she cancels; offers by @tag switched off and on; bob's pinned key forgotten
  // and bob removed as a contact.
  const heardBefore = (await notices(s)).length;
  await P.openPeople(s);
  await P.openPeople(b);
  await P.openChat(s, config.b.handle);
  await s.page.evaluate((body) => {
    const m = [...document.querySelectorAll(".conversation .message.out")].find((e) => e.querySelector(".body").textContent === body);
    [...m.querySelectorAll("button")].find((x) => x.textContent.trim() === "Delete for both").click();
  }, config.hello);
  await s.page.waitForFunction((body) => ![...document.querySelectorAll(".conversation .message .body")].some((e) => e.textContent === body), { polling: 50 }, config.hello);
  out.aliceChatAfter = (await P.messages(s)).join("|");
  // A new offer to @bob, and its id as alice's list shows it.
  const offerAgain = async () => {
    const ids = await s.page.$$eval(".offers-out li", (l) => l.map((e) => e.dataset.id));
    await P.offerTo(s, config, "@" + config.b.handle, [config.second], "files");
    await s.page.waitForFunction((known) => [...document.querySelectorAll(".offers-out li")].some((e) => !known.includes(e.dataset.id)), { polling: 50 }, ids);
    return s.page.$$eval(".offers-out li", (l, known) => l.map((e) => e.dataset.id).find((x) => !known.includes(x)), ids);
  };
  const offerButton = async (p, selector, label) => {
    await p.page.waitForFunction((sel, x) => [...document.querySelectorAll(sel + " button")].some((e) => e.textContent.trim() === x), { polling: 50 }, selector, label);
    await p.page.evaluate((sel, x) => [...document.querySelectorAll(sel + " button")].find((e) => e.textContent.trim() === x).click(), selector, label);
  };
  const declined = await offerAgain();
  await offerButton(b, `.offers-in li[data-id="${declined}"]`, "Decline");
  await s.waitText("@" + config.b.handle + " declined your file offer.");
  const withdrawn = await offerAgain();
  await b.page.waitForSelector(`.offers-in li[data-id="${withdrawn}"]`);
  const cancelled = s.page.waitForResponse((r) => new URL(r.url()).pathname.endsWith("/offers/" + withdrawn + "/cancel"));
  await offerButton(s, `.offers-out li[data-id="${withdrawn}"]`, "Cancel");
  out.cancelled = String((await cancelled).status());
  await b.waitText("@" + config.handle + " canceled their file offer.");
  // A name that is no handle gets the hub's suggestions in the claim dialog, which then closes.
  const suggested = s.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/tag/suggest");
  await clickText(s, ".people-me button", "Choose your @tag…");
  await typeInto(s, ".claim input[name=tag]", "alice smith");
  out.suggest = String((await suggested).status());
  await s.page.keyboard.press("Escape");
  await s.page.waitForFunction(() => !document.querySelector(".claim"), { polling: 50 });
  const receiving = ".people-me label.check input[type=checkbox]";
  for (const on of [false, true]) {
    const saved = s.page.waitForResponse((r) => r.url().endsWith("/api/tag/settings"));
    await s.page.click(receiving);
    out["tagSettings" + on] = String((await saved).status());
    await s.page.waitForFunction((sel, x) => document.querySelector(sel).checked === x, { polling: 50 }, receiving, on);
  }
  for (const [list, label, answer] of [[".pins", "Forget", "Forget"], [".contacts", "Remove", "Remove"]]) {
    await clickText(s, `${list} li[data-tag="${config.b.handle}"] button`, label);
    await clickText(s, ".dialog button", answer);
    await s.page.waitForFunction((l, h) => !document.querySelector(`${l} li[data-tag="${h}"]`), { polling: 50 }, list, config.b.handle);
  }
  // bob asks again; this time alice declines.
  await P.askContact(b, config.handle);
  await P.contactRow(s, config.b.handle, "wants to add you");
  const declinedContact = s.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/tag/contacts/decline");
  await clickText(s, `.contacts li[data-tag="${config.b.handle}"] button`, "Decline");
  out.declinedContact = String((await declinedContact).status());
  await s.page.waitForFunction((h) => !document.querySelector(`.contacts li[data-tag="${h}"]`)?.textContent.includes("wants to add you"), { polling: 50 }, config.b.handle);
  out.tidyNotices = (await notices(s)).slice(heardBefore).join("\n");

  // Three more people, whose handles are words of the contact routes, each removed from alice's
  // list in another state: her request to @request withdrawn, @accept's request to her refused,
  // and @decline, a contact once it took her request.
  await s.handshake("words");
  for (const tag of ["request", "decline"]) {
    await P.askContact(s, tag);
    await P.contactRow(s, tag, "request sent");
  }
  await s.handshake("asked");
  await P.contactRow(s, "accept", "wants to add you");
  await P.contactRow(s, "decline", "contact ·");
  const removals = [];
  for (const tag of ["request", "accept", "decline"]) {
    const removed = s.page.waitForResponse((r) => r.request().method() === "DELETE" && new URL(r.url()).pathname.startsWith("/api/tag/contacts/"));
    await clickText(s, `.contacts li[data-tag="${tag}"] button`, "Remove");
    await clickText(s, ".dialog button", "Remove");
    const r = await removed;
    removals.push(new URL(r.url()).pathname + " " + r.status());
    await s.page.waitForFunction((h) => !document.querySelector(`.contacts li[data-tag="${h}"]`), { polling: 50 }, tag);
  }
  out.removals = removals.join("\n");
  await s.handshake("removed");
  await s.shot("tags-tidied-alice");
  out.bobFaults = (await b.faults(b.config.csrf)).join("\n");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
