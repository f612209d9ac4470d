"use strict";
// The People view's own rules against the daemon, with the hub's answers put in through CDP where
// a flow needs a hub: a hub without a handle directory hides the view behind its line; the claim
// dialog names a typed handle as the rules make it; contacts and pins with outside handles stay
// text, and removing a contact whose handle is a route word goes to its own segment; messages of one
// second keep the order they came in; the inbox line follows the inbox's status pushes.
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { checks, tabWalk } = require(process.env.QUARN_SOURCE + "/webd/page/tests/page_checks.js");

async function clickText(s, selector, text) {
  await s.page.waitForFunction((sel, x) => [...document.querySelectorAll(sel)].some((b) => b.textContent.trim() === x && !b.disabled), {}, selector, text);
  await s.page.evaluate((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.textContent.trim() === x && !b.disabled).click(), selector, text);
}
const json = (v) => ({ body: JSON.stringify(v) });
const ME = { ok: true, supported: true, loaded: true, claimed: true, enabled: true, hasKey: true, identityReady: true, inboxUp: true, localEnabled: true, signedIn: true, tag: "ann", chatCapable: true, serverCaps: ["chat"] };

async function openPeople(s, options = {}) {
  await s.open(options);
  await s.page.evaluate(() => { location.hash = "#/people"; });
  await s.page.waitForFunction(() => document.querySelector(".people-view, .people-unsupported"), { timeout: 20000 }).catch(async () => {
    const answered = new Set(s.responses.map((r) => r.url));
    throw new Error("not shown: " + (await s.text()) + " open: " + s.requests.filter((r) => !answered.has(r.url)).map((r) => r.url).join(" "));
  });
}

const FLOWS = {
  async unsupported(s, config) {
    await openPeople(s, { answers: { "/api/tag/me": json({ ...ME, supported: false, tag: null }) } });
    if (!(await s.page.$(".people-unsupported"))) throw new Error("shown instead: " + (await s.text()) + JSON.stringify(s.responses.filter((r) => r.url.includes("/tag/"))));
    return {
      line: await s.page.$eval(".people-unsupported", (e) => e.textContent),
      controls: String(await s.page.evaluate(() => document.querySelectorAll("main button, main input").length)),
      faults: (await s.faults(config.csrf)).join("\n"),
    };
  },

  async claim(s, config) {
    const out = {};
    await openPeople(s, { answers: { "/api/tag/me": json({ ...ME, tag: null, claimed: false }) } });
    // The daemon's own lists answer 401 "signedOut" here: a refusal of the route, not of the page.
    await s.page.waitForFunction(() => document.querySelector(".signed-out-line"));
    out.signedOut = await s.page.$eval(".signed-out-line", (e) => e.textContent);
    out.pageAuthorized = String(!(await s.page.$(".panel-unauthorized")));
    await clickText(s, ".people-me button", "Choose your @tag…");
    await s.page.waitForSelector(".claim input[name=tag]");
    const shown = [];
    for (const typed of config.typed) {
      await s.page.evaluate(() => { const i = document.querySelector(".claim input[name=tag]"); i.select(); });
      await s.page.keyboard.press("Backspace");
      await s.page.type(".claim input[name=tag]", typed);
      await s.page.waitForFunction(() => document.querySelector(".claim-tag, .claim-reason"));
      shown.push(await s.page.$eval(".claim-line", (e) => (e.querySelector(".claim-tag, .claim-reason")?.textContent ?? "")));
    }
    out.shown = shown.join("|");
    out.claimDisabled = String(await s.page.$eval(".claim button[type=submit]", (b) => b.disabled));
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  // The hub's answers to availability, claim, look-up and the switch, put in through CDP.
  async actions(s, config) {
    const out = {};
    const markup = "<img src=x onerror=alert(1)>";
    const answers = {
      "/api/tag/me": json({ ...ME, tag: null, claimed: false }),
      "/api/tag/check": { ...json({ ok: true, available: true, tag: "al_ice", suggestions: ["al_ice1", markup] }), method: "GET" },
      "/api/tag/claim": { ...json({ ok: true, tag: "al_ice", enabled: true }), method: "POST" },
      "/api/tag/resolve/bob": { ...json({ ok: true, tag: "bob", pubkey: markup, pinned: false, verified: false }), method: "GET" },
      "/api/tag/contacts/request": { ...json({ ok: true, tag: "bob" }), method: "POST" },
      "/api/tag/settings": { ...json({ ok: true, enabled: false, localEnabled: false }), method: "POST" },
      "/api/tag/contacts": { ...json({ ok: true, contacts: [] }), method: "GET" },
      "/api/tag/pins": { ...json({ ok: true, pins: [] }), method: "GET" },
    };
    await openPeople(s, { answers });
    await clickText(s, ".people-me button", "Choose your @tag…");
    await s.page.type(".claim input[name=tag]", "@Al_Ice");
    await s.page.waitForFunction(() => document.querySelector(".claim-available"));
    out.checks = s.requests.filter((r) => r.url.includes("/api/tag/check")).map((r) => new URL(r.url).search).pop() ?? "";
    out.suggested = await s.page.evaluate(() => [...document.querySelectorAll(".suggestions button")].map((b) => b.textContent).join("|"));
    await clickText(s, ".claim button", "Claim");
    await s.page.waitForFunction(() => !document.querySelector(".claim"));
    out.claims = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/claim")).map((r) => r.body).join(" ");
    await s.page.waitForFunction(() => [...document.querySelectorAll(".notice-text")].some((n) => n.textContent.includes("al_ice")));
    out.notice = await s.page.evaluate(() => [...document.querySelectorAll(".notice-text")].map((n) => n.textContent).join("|"));
    out.meReads = String(s.requests.filter((r) => r.url.endsWith("/api/tag/me")).length);
    // Look-up of a typed handle, then a contact request for it.
    await s.page.type(".resolve input", "@Bob");
    await clickText(s, ".resolve button", "Look up");
    await s.page.waitForFunction(() => document.querySelector(".resolved"));
    out.resolved = await s.page.$eval(".resolved", (e) => e.textContent);
    await clickText(s, ".resolve button", "Add as trusted contact");
    await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/tag/contacts/request"));
    out.requests = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/contacts/request")).map((r) => r.body).join(" ");
    await s.page.evaluate(() => document.querySelector(".people-me input[type=checkbox]").click());
    await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/tag/settings"));
    out.switched = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/settings")).map((r) => r.body).join(" ");
    out.images = String(await s.page.evaluate(() => document.querySelectorAll("main img, .notices img").length));
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  async lists(s, config) {
    const out = {};
    const markup = "<img src=x onerror=alert(1)>";
    const contacts = ["request", "accept", "decline", "a/b", markup].map((tag, i) => ({ tag, state: i === 1 ? "pendingIn" : "trusted", online: i % 2 === 0, pinned: true, verified: i === 0, since: 1, pubkey: "k" + i }));
    const answers = {
      "/api/tag/me": json(ME),
      "/api/tag/contacts": { ...json({ ok: true, contacts }), method: "GET" },
      "/api/tag/pins": { ...json({ ok: true, pins: [{ tag: "zed", pubkey: markup, verified: false, firstSeen: 1, lastVerified: 1 }] }), method: "GET" },
    };
    for (const c of contacts) answers["/api/tag/contacts/" + encodeURIComponent(c.tag)] = { ...json({ ok: true }), method: "DELETE" };
    answers["/api/tag/pins/zed"] = { ...json({ ok: true }), method: "DELETE" };
    await openPeople(s, { answers });
    await s.page.waitForFunction((n) => document.querySelectorAll(".contacts li").length === n, {}, contacts.length);
    out.names = await s.page.evaluate(() => [...document.querySelectorAll(".contacts li .name")].map((e) => e.textContent).join("|"));
    out.pinKey = await s.page.$eval(".pins .pin-key", (e) => e.textContent);
    out.images = String(await s.page.evaluate(() => document.querySelectorAll("main img").length));
    for (const c of contacts) {
      await s.page.evaluate((tag) => [...document.querySelectorAll(".contacts li")].find((li) => li.dataset.tag === tag).querySelector("button.danger").click(), c.tag);
      await s.page.waitForSelector(".dialog");
      await clickText(s, ".dialog button", "Remove");
      await s.waitRequest((r) => r.method === "DELETE" && r.url.endsWith("/api/tag/contacts/" + encodeURIComponent(c.tag)));
    }
    await s.page.evaluate(() => document.querySelector(".pins button.danger").click());
    await s.page.waitForSelector(".dialog");
    await clickText(s, ".dialog button", "Forget");
    await s.waitRequest((r) => r.method === "DELETE" && r.url.includes("/api/tag/pins/"));
    const origin = new URL(config.entry).origin;
    out.deletes = s.requests.filter((r) => r.method === "DELETE").map((r) => r.url.slice(origin.length)).join(" ");
    out.accepts = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/contacts/accept")).length;
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  // Messages of one second without a sequence number (sent here, or pushed) stay in the order they
  // came: a reply below what it answers, the second push below the first.
  async chatOrder(s, config) {
    const ts = 1767300000;
    const answers = {
      "/api/tag/me": json(ME),
      "/api/tag/contacts": { ...json({ ok: true, contacts: [{ tag: "bob", state: "trusted", online: true }] }), method: "GET" },
      "/api/tag/messages": { ...json({ ok: true, id: "m-out", ts }), method: "POST" },
    };
    await openPeople(s, { answers });
    await s.page.waitForFunction(() => document.querySelector('.chat-panel li[data-peer="bob"] .chat-open'));
    await s.page.evaluate(() => document.querySelector('.chat-panel li[data-peer="bob"] .chat-open').click());
    await s.page.waitForSelector(".conversation .compose textarea");
    await s.page.type(".compose textarea", "first");
    await clickText(s, ".compose button", "Send");
    await s.page.waitForFunction(() => document.querySelectorAll(".conversation .message").length === 1);
    for (const [id, body] of [["m-in-1", "second"], ["m-in-2", "third"]]) {
      await s.call("people_chat.js", "onChatEvent", { event: "message", from: "bob", id, body, ts });
    }
    await s.page.waitForFunction(() => document.querySelectorAll(".conversation .message").length === 3);
    const order = await s.page.evaluate(() => [...document.querySelectorAll(".conversation .message")].map((m) => (m.classList.contains("out") ? "> " : "< ") + m.querySelector(".body").textContent));
    return { order: order.join("|"), faults: (await s.faults(config.csrf)).join("\n") };
  },

  // The inbox's status pushes move the line as they come, without a read of /api/tag/me.
  async inboxLine(s, config) {
    const out = {};
    await openPeople(s, { answers: { "/api/tag/me": json({ ...ME, inboxUp: false }) } });
    const line = () => s.page.$eval(".inbox-state", (e) => e.textContent);
    out.before = await line();
    const reads = () => s.requests.filter((r) => r.url.endsWith("/api/tag/me")).length;
    const read = reads();
    const shown = [];
    for (const up of [true, false]) {
      await s.call("people.js", "onPeopleEvent", { event: "inbox", up, caps: up ? ["tag", "chat"] : [] });
      const want = up ? "Inbox connected." : "Inbox offline — reconnecting…";
      await s.page.waitForFunction((w) => document.querySelector(".inbox-state")?.textContent === w, { timeout: 20000 }, want).catch(() => {});
      shown.push(await line());
    }
    out.shown = shown.join("|");
    out.reads = String(reads() - read);
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  async look(s, config) {
    const out = {};
    const contacts = [{ tag: "bob", state: "trusted", online: true, verified: true }, { tag: "carol_long_handle_of_thirty_two", state: "pendingIn", online: false }, { tag: "dave", state: "pendingOut", online: false }];
    const answers = {
      "/api/tag/me": json(ME),
      "/api/tag/contacts": { ...json({ ok: true, contacts }), method: "GET" },
      "/api/tag/pins": { ...json({ ok: true, pins: [{ tag: "bob", pubkey: "u0a6b2c9d8e7f1029384756aabbccddeeff00112233445566778899aabbccdd", verified: true }] }), method: "GET" },
    };
    for (const width of [800, 1280]) {
      for (const scheme of ["light", "dark"]) {
        for (const panel of ["people", "claim"]) {
          const key = `people-${panel}-${width}-${scheme}`;
          await openPeople(s, { width, colorScheme: scheme, answers });
          await s.page.waitForFunction(() => document.querySelectorAll(".contacts li").length === 3);
          if (panel === "claim") {
            await clickText(s, ".people-me button", "Choose your @tag…");
            await s.page.type(".claim input[name=tag]", "1abc");
            await s.page.waitForFunction(() => document.querySelector(".claim-reason"));
          }
          await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          await s.shot(key);
          const faults = (await s.page.evaluate(checks)).faults;
          if (panel === "people") faults.push(...(await tabWalk(s)));
          faults.push(...(await s.faults(config.csrf)));
          out[key] = faults.join("\n");
          await s.page.close();
        }
      }
    }
    return out;
  },
};

run(async (s, config) => FLOWS[config.flow](s, config));
