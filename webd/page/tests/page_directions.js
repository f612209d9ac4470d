"use strict";
// A name whose direction characters would show it as something else ("bob", a right-to-left
// override, "gnp.exe" reads "bobexe.png"), in each place of the page that shows outside text: the
// sending and the receiving card, the header's account, the contacts, a chat message, the
// cloud's status line and the remove button of a path picked for an offer. Each place shows the override as "\u{202e}" and never the character.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const json = (v) => ({ body: JSON.stringify(v) });
const HOSTED = "fedcba9876543210fedcba9876543210";
const JOINED = "0123456789abcdef0123456789abcdef";

run(async (s, config) => {
  const x = config.name;
  const me = { ok: true, supported: true, loaded: true, claimed: true, enabled: true, hasKey: true, identityReady: true, inboxUp: true, localEnabled: true, signedIn: true, tag: "ann", chatCapable: true, serverCaps: ["chat"] };
  const answers = {
    "/api/auth/whoami": json({ email: "ann@example.test", maxFileSize: 0, picture: null, plan: "free", signedIn: true, subject: "s", user: x }),
    "/api/tag/me": json(me),
    "/api/tag/contacts": { ...json({ ok: true, contacts: [{ tag: x, state: "trusted", online: true }, { tag: "bob", state: "trusted", online: true }] }), method: "GET" },
    "/api/cloud/status": json({ ok: true, plan: x, httpMode: "auto", protocol: "HTTP/2", limits: {}, usage: { bytes: 0, objects: 0 }, traffic: { month: "2026-12", ingress: 0, egress: 0 } }),
    "/api/cloud/list": json({ ok: true, path: "", entries: [] }),
    "/api/tag/messages": { ...json({ ok: true, messages: [] }), method: "GET" },
  };
  await s.open({ answers });
  await s.waitText("Start sending");
  // Each place: how the page comes to show it, and where.
  const places = [
    ["hostCard", async () => {
      await s.call("transfer_state.js", "upsertCard", HOSTED, "sender", { code: "k7", hostFiles: [{ index: 0, name: x, size: 1 }] });
      await s.call("transfer_state.js", "applyProgress", { transferId: HOSTED, role: "sender", state: "hosting" });
    }, `article.card[data-id="${HOSTED}"] .host-files .name`],
    ["hostCardLabel", async () => {}, `article.card[data-id="${HOSTED}"]`, "aria-label"],
    ["receivingCard", async () => {
      await s.call("transfer_state.js", "applyProgress", { transferId: JOINED, role: "receiver", state: "catalog", files: [{ index: 0, name: x, size: 5 }], peerTag: x });
    }, `article.card[data-id="${JOINED}"] .peer-files .name`],
    ["header", async () => {}, ".account .who .name"],
    ["contacts", async () => { await s.page.evaluate(() => { location.hash = "#/people"; }); }, ".contacts li .name"],
    // The chat lists only handles as the rules make them; a message's text is anyone's.
    ["chatMessage", async () => {
      await s.page.waitForFunction(() => document.querySelector('.chat-panel li[data-peer="bob"] .chat-open'));
      await s.page.evaluate(() => document.querySelector('.chat-panel li[data-peer="bob"] .chat-open').click());
      await s.page.waitForSelector('.conversation[data-peer="bob"] .no-messages');
      await s.call("people_chat.js", "onChatEvent", { event: "message", from: "bob", id: "m1", body: "see " + x, ts: 1767300000 });
    }, ".conversation .message .body"],
    ["cloudStatus", async () => { await s.page.evaluate(() => { location.hash = "#/cloud"; }); }, ".cloud-status .cs-plan"],
    // A path the user picked for an offer to a person: its remove button's name for screen readers.
    ["offerRemove", async () => {
      await s.page.evaluate(async (name) => {
        const real = window.fetch;
        window.fetch = (path, init) => path === "/api/pick"
          ? Promise.resolve(new Response(JSON.stringify({ items: ["/home/ann/" + name] }), { headers: { "content-type": "application/json" } }))
          : real(path, init);
        const { html, render } = await import("/ui/html.js");
        const { SendToPerson } = await import("/ui/people_offers.js");
        const box = document.createElement("div");
        box.id = "directions-offer";
        document.body.append(box);
        render(html`<${SendToPerson} to="bob" />`, box);
        [...box.querySelectorAll("button")].find((b) => b.textContent === "Choose files\u2026").click();
      }, x);
    }, "#directions-offer .paths li button", "aria-label"],
  ];
  const out = {};
  for (const [place, show, selector, attribute] of places) {
    await show();
    const read = (sel, attr) => {
      const e = document.querySelector(sel);
      return e ? (attr ? e.getAttribute(attr) : e.textContent) : null;
    };
    await s.page.waitForFunction(read, { polling: 50, timeout: 30000 }, selector, attribute ?? null).catch(() => {});
    const shown = await s.page.evaluate(read, selector, attribute ?? null);
    out[place] = shown === null ? "not shown" : shown.includes("\u202e") ? "raw: " + shown : shown;
  }
  await s.shot("directions");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
