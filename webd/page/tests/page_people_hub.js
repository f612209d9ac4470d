"use strict";
// The People view against the real hub, with the other person at the command line: files offered
// to @bob run under the card the acceptance names and his pin can be forgotten; an offer from @bob
// is accepted into a picked folder and the next one declined; an offer is canceled, and one made
// before a restart of the daemon shows that its files are no longer held here. The test acts for
// @bob at the named steps.
const fs = require("fs");
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { checks, tabWalk } = require(process.env.QUARN_SOURCE + "/webd/page/tests/page_checks.js");

const LONG = { timeout: 170000 };

// Polls `f(arg)` in the page (it may be async) until it gives true.
async function until(s, f, arg) {
  const deadline = Date.now() + 170000;
  while (!(await s.page.evaluate(f, arg))) {
    if (Date.now() > deadline) throw new Error("never true: " + f.toString());
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function clickText(s, selector, text) {
  await s.page.waitForFunction((sel, x) => [...document.querySelectorAll(sel)].some((b) => b.textContent.trim() === x && !b.disabled), LONG, selector, text);
  await s.page.evaluate((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.textContent.trim() === x && !b.disabled).click(), selector, text);
}

async function openPeople(s, options = {}) {
  if (s.page) await s.page.close().catch(() => {});
  await s.open(options);
  await go(s, "#/people");
  await s.page.waitForFunction(() => document.querySelector(".offer-lists"), LONG);
}
async function go(s, hash) {
  await s.page.evaluate((h) => { location.hash = h; }, hash);
}

// Files or folders the chooser gives next.
const choose = (config, ...paths) => fs.writeFileSync(config.chosen, paths.join("\n") + "\n");

async function offerTo(s, config, typed, path, kind) {
  choose(config, path);
  await s.page.evaluate(() => { const i = document.querySelector(".send-person input[name=to]"); i.value = ""; });
  await s.page.type(".send-person input[name=to]", typed);
  await clickText(s, ".send-person button", kind === "files" ? "Choose files…" : "Choose folder…");
  await s.page.waitForFunction((p) => [...document.querySelectorAll(".send-person .paths .name")].some((e) => e.textContent === p), LONG, path);
  const before = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/offers")).length;
  await clickText(s, ".send-person button", "Send files");
  await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/tag/offers"), before + 1);
}

const store = (s, module, name) => s.page.evaluate(async (m, n) => (await import("/ui/" + m))[n].get(), module, name);

async function confirmCode(s) {
  await s.page.waitForSelector(".dialog .sas-code", LONG);
  const peer = await s.page.$eval(".dialog .sas-peer", (e) => e.textContent).catch(() => "");
  await clickText(s, ".dialog button", "Codes match");
  return peer;
}

const FLOWS = {
  async send(s, config) {
    const out = {};
    await openPeople(s);
    await s.page.waitForSelector(".no-outgoing", LONG);
    await offerTo(s, config, "@Bob", config.album, "folders");
    out.offerBody = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/offers")).map((r) => r.body).join(" ");
    await s.page.waitForSelector(".offers-out li .offer-staged.staged", LONG);
    out.outgoing = await s.page.$eval(".offers-out li", (e) => e.textContent);
    await s.handshake("offered");
    // The send the acceptance started waits on the code: meanwhile the offer reads as accepted,
    // its files handed to that send.
    await s.page.waitForSelector(".dialog .sas-code", LONG);
    await s.page.waitForFunction(() => document.querySelector(".offers-out li .offer-state")?.textContent === "accepted — transfer starting", LONG);
    out.outgoingAccepted = await s.page.$eval(".offers-out li", (e) => e.innerText.replace(/\s+/g, " ").trim());
    await s.page.evaluate(() => document.querySelector(".offers-out").scrollIntoView());
    for (const scheme of ["light", "dark"]) {
      await s.page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
      await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await s.shot("people-offer-accepted-" + scheme);
    }
    out.sasPeer = await confirmCode(s);
    await until(s, async () => (await import("/ui/shell.js")).tagEvents.get().list.some((e) => e.event === "offerAccepted" && e.transferId));
    const events = (await store(s, "shell.js", "tagEvents")).list;
    out.acceptedId = events.filter((e) => e.event === "offerAccepted").map((e) => e.transferId ?? "").join(" ");
    out.room = String(events.some((e) => "room" in e));
    const cards = (await store(s, "transfer_state.js", "transfers")).cards;
    out.senderCards = Object.values(cards).filter((c) => c.role === "sender").map((c) => c.id).join(" ");
    out.listed = s.requests.filter((r) => r.url.endsWith("/api/host/files")).map((r) => JSON.parse(r.body).transferId).filter((v, i, a) => a.indexOf(v) === i).join(" ");
    await go(s, "#/transfers");
    await s.page.waitForFunction((id) => document.querySelector(`article.card[data-id="${id}"] .peer-tag`), LONG, out.acceptedId);
    out.cardPeer = await s.page.$eval(`article.card[data-id="${out.acceptedId}"] .peer-tag`, (e) => e.textContent);
    await s.handshake("sent");
    // The code was compared: bob's key is pinned and verified, and can be forgotten.
    await go(s, "#/people");
    await s.page.waitForFunction(() => document.querySelector('.pins li[data-tag="bob"]'), LONG);
    out.pin = await s.page.$eval('.pins li[data-tag="bob"]', (e) => e.querySelector(".name").textContent + " " + (e.querySelector(".badge")?.textContent ?? ""));
    await s.page.evaluate(() => document.querySelector('.pins li[data-tag="bob"] button.danger').click());
    await s.page.waitForSelector(".dialog");
    await clickText(s, ".dialog button", "Forget");
    await s.page.waitForFunction(() => !document.querySelector('.pins li[data-tag="bob"]'), LONG);
    const origin = new URL(config.entry).origin;
    out.deletes = s.requests.filter((r) => r.method === "DELETE").map((r) => r.url.slice(origin.length)).join(" ");
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  async receive(s, config) {
    const out = {};
    await openPeople(s);
    await s.handshake("ready");
    await s.page.waitForSelector(".offers-in li", LONG);
    out.incoming = await s.page.$eval(".offers-in li .offer-text", (e) => e.textContent);
    out.names = await s.page.evaluate(() => [...document.querySelectorAll(".offers-in li .offer-files .name")].map((e) => e.textContent).sort().join("|"));
    out.stranger = String(!!(await s.page.$(".offers-in li .offer-stranger")));
    out.images = String(await s.page.evaluate(() => document.querySelectorAll("main img").length));
    choose(config, config.inbox);
    await clickText(s, ".offers-in button", "Accept into…");
    await s.waitRequest((r) => r.method === "POST" && /\/api\/tag\/offers\/[^/]+\/accept$/.test(r.url));
    out.acceptBody = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/accept")).map((r) => r.body).join(" ");
    out.sasPeer = await confirmCode(s);
    await go(s, "#/transfers");
    await s.page.waitForFunction(() => [...document.querySelectorAll("article.card button")].some((b) => b.textContent.trim() === "Select all"), LONG);
    out.cardPeer = await s.page.$eval("article.card .peer-tag", (e) => e.textContent);
    await clickText(s, "article.card button", "Select all");
    await clickText(s, "article.card button", "Receive selected");
    await s.handshake("receiving");
    // The next offer is declined.
    await go(s, "#/people");
    await s.page.waitForSelector(".no-incoming", LONG);
    out.acceptedGone = String(!(await s.page.$(".offers-in li")));
    await s.handshake("second");
    await s.page.waitForFunction(() => [...document.querySelectorAll(".offers-in li .offer-text")].some((e) => e.textContent.includes("note.txt")), LONG);
    at("decline");
    await clickText(s, ".offers-in button", "Decline");
    await s.waitRequest((r) => r.method === "POST" && /\/api\/tag\/offers\/[^/]+\/decline$/.test(r.url));
    await s.page.waitForSelector(".no-incoming", LONG);
    await s.handshake("declined");
    at("after declined");
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  // An outgoing and an incoming offer at two widths in light and dark; then the outgoing one is
  // canceled, and a new one is left for the daemon's restart.
  async cancel(s, config) {
    const out = {};
    await openPeople(s);
    await offerTo(s, config, "bob", config.note, "files");
    await s.page.waitForSelector(".offers-out li .offer-staged.staged", LONG);
    await s.handshake("offered");
    await s.page.waitForSelector(".offers-in li", LONG);
    for (const width of [800, 1280]) {
      for (const scheme of ["light", "dark"]) {
        const key = `people-offers-${width}-${scheme}`;
        await openPeople(s, { width, colorScheme: scheme });
        await s.page.waitForSelector(".offers-in li", LONG);
        await s.page.waitForSelector(".offers-out li", LONG);
        await s.page.evaluate(() => document.querySelector(".people-offers").scrollIntoView());
        await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await s.shot(key);
        const faults = (await s.page.evaluate(checks)).faults;
        faults.push(...(await tabWalk(s)));
        faults.push(...(await s.faults(config.csrf)));
        out[key] = faults.join("\n");
      }
    }
    await openPeople(s);
    await s.page.waitForSelector(".offers-out li", LONG);
    const id = await s.page.$eval(".offers-out li", (e) => e.dataset.id);
    await clickText(s, ".offers-out button", "Cancel");
    await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/cancel"));
    await s.page.waitForSelector(".no-outgoing", LONG);
    const origin = new URL(config.entry).origin;
    out.canceled = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/cancel")).map((r) => r.url.slice(origin.length)).join(" ");
    out.canceledId = id;
    await offerTo(s, config, "bob", config.note, "files");
    await s.page.waitForSelector(".offers-out li .offer-staged.staged", LONG);
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  // A handle taken at the hub, then the claim of a free one, whose answer reads the own handle
  // again; a sign-out elsewhere reaches the page only as the daemon's "profile" push, on which it
  // reads it once more.
  async claim(s, config) {
    const out = {};
    await openPeople(s);
    out.before = await s.page.$eval(".own-tag", (e) => e.textContent);
    await clickText(s, ".people-me button", "Choose your @tag…");
    await s.page.type(".claim input[name=tag]", "bob");
    await s.page.waitForSelector(".claim-taken", LONG);
    out.taken = await s.page.$eval(".claim-line", (e) => e.textContent.trim());
    await s.page.evaluate(() => document.querySelector(".claim input[name=tag]").select());
    await s.page.keyboard.press("Backspace");
    await s.page.type(".claim input[name=tag]", "@Ann");
    await s.page.waitForSelector(".claim-available", LONG);
    out.available = await s.page.$eval(".claim-line", (e) => e.textContent.trim());
    await clickText(s, ".claim button", "Claim");
    at("claimed");
    await s.page.waitForFunction(() => document.querySelector(".own-tag")?.textContent.includes("@ann"), LONG);
    out.ownTag = await s.page.$eval(".own-tag", (e) => e.textContent);
    // Signed out elsewhere: only the daemon's "profile" push tells the page, which reads /me again.
    const reads = () => s.requests.filter((r) => r.url.endsWith("/api/tag/me")).length;
    const before = reads();
    await s.handshake("signed-out");
    at("after signed-out");
    await until(s, async () => (await import("/ui/shell.js")).tagEvents.get().list.some((e) => e.event === "profile"));
    await s.waitRequest((r) => r.url.endsWith("/api/tag/me"), before + 1);
    await s.page.waitForFunction(() => document.querySelector(".own-tag")?.textContent === "No tag claimed yet.", LONG);
    out.afterPush = await s.page.$eval(".own-tag", (e) => e.textContent);
    out.claims = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/claim")).map((r) => r.body).join(" ");
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  // Contacts with @bob as each side asks, accepts, declines and removes, the list following the
  // pushes.
  async contacts(s, config) {
    const out = {};
    await openPeople(s);
    const row = (state) => s.page.waitForFunction((x) => {
      const li = document.querySelector('.contacts li[data-tag="bob"]');
      return x === null ? !li : li && li.textContent.includes(x);
    }, LONG, state);
    await s.handshake("request-in");
    at("after request-in");
    await row("wants to add you");
    await clickText(s, '.contacts li[data-tag="bob"] button', "Accept");
    await row("contact ·");
    out.accepted = await s.page.$eval('.contacts li[data-tag="bob"]', (e) => e.textContent);
    await clickText(s, '.contacts li[data-tag="bob"] button', "Remove");
    await s.page.waitForSelector(".dialog");
    await clickText(s, ".dialog button", "Remove");
    await row(null);
    await s.handshake("removed");
    at("after removed");
    await s.handshake("request-again");
    at("after request-again");
    await row("wants to add you");
    await clickText(s, '.contacts li[data-tag="bob"] button', "Decline");
    await row(null);
    await s.handshake("declined");
    at("after declined");
    await s.page.type(".resolve input", "@Bob");
    await clickText(s, ".resolve button", "Look up");
    await clickText(s, ".resolve button", "Add as trusted contact");
    await row("request sent");
    await s.handshake("requested");
    at("after requested");
    await row("contact ·");
    out.trusted = await s.page.$eval('.contacts li[data-tag="bob"]', (e) => e.textContent);
    const origin = new URL(config.entry).origin;
    out.contactCalls = s.requests.filter((r) => r.url.includes("/api/tag/contacts/")).map((r) => r.method + " " + r.url.slice(origin.length) + " " + r.body).join(" | ");
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  async restarted(s, config) {
    const out = {};
    await openPeople(s);
    await s.page.waitForSelector(".offers-out li", LONG);
    out.staged = await s.page.$eval(".offers-out li .offer-staged", (e) => e.className + ": " + e.textContent);
    await clickText(s, ".offers-out button", "Cancel");
    await s.page.waitForSelector(".no-outgoing", LONG);
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },
};

// Errors name the step they came at.
let step = "start";
const at = (name) => { step = name; };
run(async (s, config) => {
  try {
    return await FLOWS[config.flow](s, config);
  } catch (e) {
    const shown = s.page ? await s.page.evaluate(() => document.querySelector("main")?.innerText ?? "").catch(() => "") : "";
    const answers = s.responses.filter((r) => r.url.includes("/api/tag/")).map((r) => r.status + " " + r.url.replace(/^[^/]*\/\/[^/]*/, "")).slice(-12).join(" ");
    throw new Error("at " + step + ": " + (e?.message ?? e) + " | shown: " + shown + " | answers: " + answers);
  }
});
