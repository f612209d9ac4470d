"use strict";
// The chat of the People view against the real hub, with @bob at the command line: his message
// arrives by push with its mark and shows as text; the history comes in pages of 50 going back by
// sequence number; a message goes to him; one is deleted for both; deleting for oneself, the
// pinned message, pinning, muting and archiving the conversation survive a reload, as does a
// cleared history; a muted conversation raises no mark. A history of 20,000 messages is drawn
// windowed from the newest to the oldest and back, with the reader's place kept as messages come.
// The test acts for @bob at the named steps.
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
  await s.page.evaluate(() => { location.hash = "#/people"; });
  await s.page.waitForFunction(() => document.querySelector('.chat-panel li[data-peer="bob"]'), LONG);
}
async function openChat(s) {
  await s.page.evaluate(() => document.querySelector('.chat-panel li[data-peer="bob"] .chat-open').click());
  await s.page.waitForSelector('.conversation[data-peer="bob"] .message, .conversation[data-peer="bob"] .no-messages', LONG);
}
// The messages the conversation holds (the list draws those in view of them).
const heldBodies = (s) => s.page.evaluate(async () => (await import("/ui/people_chat.js")).visible("bob").map((m) => m.body));
const bodies = (s) => s.page.evaluate(() => [...document.querySelectorAll(".conversation .message .body")].map((e) => e.textContent));
// The message whose text is `body`: its action `label`.
async function onMessage(s, body, label) {
  await s.page.evaluate((b, l) => {
    const m = [...document.querySelectorAll(".conversation .message")].find((e) => e.querySelector(".body").textContent === b);
    [...m.querySelectorAll("button")].find((x) => x.textContent.trim() === l).click();
  }, body, label);
}
const pushed = (s, body) =>
  until(s, async (b) => (await import("/ui/shell.js")).tagEvents.get().list.some((e) => e.event === "message" && e.body === b), body);

const FLOWS = {
  async chat(s, config) {
    const out = {};
    await openPeople(s);
    await s.handshake("incoming");
    at("after incoming");
    await pushed(s, config.markup);
    await s.page.waitForSelector('.chats li[data-peer="bob"] .unread', LONG);
    out.mark = await s.page.$eval('.chats li[data-peer="bob"] .unread', (e) => e.textContent);
    out.total = await s.page.$eval(".chat-unread", (e) => e.textContent);
    await openChat(s);
    await until(s, async () => (await import("/ui/people_chat.js")).visible("bob").length >= 50);
    out.firstPage = String(await heldCount(s));
    out.markAfterOpen = String(!!(await s.page.$('.chats li[data-peer="bob"] .unread')));
    out.shownMarkup = (await bodies(s)).filter((b) => b.includes("<img")).join("|");
    out.images = String(await s.page.evaluate(() => document.querySelectorAll("main img").length));
    await clickText(s, ".conversation button", "Load older messages");
    await until(s, async () => (await import("/ui/people_chat.js")).visible("bob").length > 50);
    out.allPages = String(await heldCount(s));
    out.older = String(!!(await s.page.$(".load-older")));
    out.queries = s.requests.filter((r) => r.url.includes("/api/tag/messages?")).map((r) => new URL(r.url).search).join(" ");
    out.order = (await heldBodies(s)).slice(0, 3).join("|");
    // To bob, then deleted for both, for oneself, and pinned.
    await s.page.type(".compose textarea", "hi bob");
    await clickText(s, ".compose button", "Send");
    await s.page.waitForFunction(() => [...document.querySelectorAll(".conversation .message.out .body")].some((e) => e.textContent === "hi bob"), LONG);
    out.sent = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/messages")).map((r) => r.body).join(" ");
    await s.handshake("sent");
    at("after sent");
    await onMessage(s, "old 60", "Delete for both");
    await s.waitRequest((r) => r.method === "POST" && /\/api\/tag\/messages\/[^/]+\/delete$/.test(r.url));
    await s.page.waitForFunction(() => ![...document.querySelectorAll(".conversation .message .body")].some((e) => e.textContent === "old 60"));
    await onMessage(s, "old 59", "Delete for me");
    await onMessage(s, "old 58", "Pin");
    await s.page.waitForSelector(".pin-bar", LONG);
    out.pinBar = await s.page.$eval(".pin-bar .pin-body", (e) => e.textContent);
    for (const label of ["Pin chat", "Mute", "Archive"]) await clickText(s, ".conversation-head button", label);
    await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/tag/chat-prefs"), 5);
    out.prefPosts = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/chat-prefs")).map((r) => r.body).pop();
    at("look");
    for (const width of [800, 1280]) {
      for (const scheme of ["light", "dark"]) {
        const key = `people-chat-${width}-${scheme}`;
        await openPeople(s, { width, colorScheme: scheme });
        await s.page.waitForSelector('.chats-archived li[data-peer="bob"]', LONG);
        await s.page.evaluate(() => { document.querySelector(".chat-panel details").open = true; });
        await openChat(s);
        // The history drawn before the walk: its rows coming in the middle of it would be missed.
        await s.page.waitForSelector('.conversation[data-peer="bob"] .message', LONG);
        await s.page.evaluate(() => document.querySelector(".people-chat").scrollIntoView());
        await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await s.shot(key);
        const faults = (await s.page.evaluate(checks)).faults;
        faults.push(...(await tabWalk(s)));
        faults.push(...(await s.faults(config.csrf)));
        out[key] = faults.join("\n");
      }
    }
    at("reload");
    // After a reload: archived apart, pinned, muted, the message deleted here gone, the pin bar.
    await openPeople(s);
    await s.page.waitForSelector('.chats-archived li[data-peer="bob"]', LONG);
    out.archived = await s.page.evaluate(() => [...document.querySelectorAll(".chats-archived li")].map((e) => e.dataset.peer + ": " + e.textContent.trim()).join("|"));
    out.inMain = String(!!(await s.page.$('.chats li[data-peer="bob"]')));
    await openChat(s);
    // The history comes after the conversation opens: its newest message shown here marks it drawn.
    await s.page.waitForFunction(() => [...document.querySelectorAll(".conversation .message .body")].some((e) => e.textContent === "old 58"), LONG);
    out.reloaded = (await bodies(s)).filter((b) => /^old 5[7-9]$|^old 60$/.test(b)).join("|");
    out.pinBarReloaded = await s.page.$eval(".pin-bar .pin-body", (e) => e.textContent).catch(() => "");
    // Muted: a message while the conversation is closed raises no mark.
    await clickText(s, ".conversation-head button", "Close");
    await s.handshake("muted");
    at("after muted");
    await pushed(s, "while muted");
    out.mutedMark = String(!!(await s.page.$(".chat-panel .unread")));
    out.mutedTotal = await s.page.$eval(".chat-unread", (e) => e.textContent);
    at("clear");
    // Cleared: nothing held so far shows, after a reload too.
    await openChat(s);
    await clickText(s, ".conversation-head button", "Clear history");
    await s.page.waitForSelector(".dialog");
    await clickText(s, ".dialog button", "Clear history");
    await s.page.waitForSelector(".conversation .no-messages", LONG);
    await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/tag/chat-prefs"), 6);
    await openPeople(s);
    await openChat(s);
    out.afterClear = String((await bodies(s)).length);
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },
};

// The long history, windowed: what the list holds in the document (every node under it), the
// page's own count of the messages it holds, the texts drawn, and whether the middle of the list's
// box shows a message (no gap where a spacer stands wrong).
const listNodes = (s) => s.page.evaluate(() => {
  const walk = document.createTreeWalker(document.querySelector(".conversation .messages"), NodeFilter.SHOW_ALL);
  let n = 0;
  while (walk.nextNode()) n++;
  return n;
});
const heldCount = (s) => s.page.evaluate(async () => (await import("/ui/people_chat.js")).visible("bob").length);
const middleShowsAMessage = (s) => s.page.evaluate(() => {
  const list = document.querySelector(".conversation .messages");
  list.scrollIntoView({ block: "nearest" });
  const box = list.getBoundingClientRect();
  const at = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
  return !!at?.closest(".log-row");
});
const frames = (s) => s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(r)))));
// Sets the list's scroll position (a number, or "bottom") and lets the window settle.
async function scrollList(s, to) {
  await s.page.evaluate((y) => {
    const box = document.querySelector(".conversation .messages");
    box.scrollTop = y === "bottom" ? box.scrollHeight : y;
  }, to);
  await frames(s);
  await frames(s);
}
async function heapUsed(s) {
  const cdp = await s.page.createCDPSession();
  await cdp.send("Performance.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics");
  await cdp.detach();
  return metrics.find((m) => m.name === "JSHeapUsedSize")?.value ?? 0;
}
// What the reader sees at the top of the list's box: the first message there and its distance
// from the box's top edge.
const inView = (s) => s.page.evaluate(() => {
  const box = document.querySelector(".conversation .messages");
  const edge = box.getBoundingClientRect().top;
  const m = [...box.querySelectorAll(".message")].find((e) => e.getBoundingClientRect().bottom > edge);
  return m ? { body: m.querySelector(".body").textContent, y: m.getBoundingClientRect().top - edge } : null;
});
const lastDrawn = (s) => s.page.evaluate(() => [...document.querySelectorAll(".conversation .message .body")].map((e) => e.textContent).pop());
const atBottom = (s) => s.page.evaluate(() => {
  const box = document.querySelector(".conversation .messages");
  return box.scrollHeight - box.scrollTop - box.clientHeight < 2;
});

FLOWS.long = async function long(s, config) {
  const out = {};
  await openPeople(s);
  await openChat(s);
  await until(s, async () => (await import("/ui/people_chat.js")).visible("bob").length >= 50);
  await frames(s);
  out.bottomFirstPage = String(await listNodes(s));
  const heap0 = await heapUsed(s);
  at("scrolling up");
  // Scrolled to the top, the older page comes without a click (twice).
  for (let i = 0; i < 2; i++) {
    const had = await heldCount(s);
    await scrollList(s, 0);
    const deadline = Date.now() + 60000;
    while ((await heldCount(s)) === had && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    out["scrollLoad" + i] = String((await heldCount(s)) - had);
  }
  at("scrolled up");
  // Half way up: a message from bob keeps the reader where they were.
  await scrollList(s, await s.page.evaluate(() => Math.floor(document.querySelector(".conversation .messages").scrollHeight / 2)));
  out.halfMiddle = String(await middleShowsAMessage(s));
  const before = await inView(s);
  const had = await heldCount(s);
  await s.handshake("scrolled-up");
  await until(s, async (n) => (await import("/ui/people_chat.js")).visible("bob").length > n, had);
  await frames(s);
  const after = await inView(s);
  out.heldPlace = before && after && before.body === after.body && Math.abs(before.y - after.y) < 1 ? "held" : JSON.stringify({ before, after });
  out.pulledDown = String(await atBottom(s));
  at("at the bottom");
  // At the bottom: bob's next message is followed.
  await scrollList(s, "bottom");
  await s.handshake("at-bottom");
  await s.page.waitForFunction(() => [...document.querySelectorAll(".conversation .message .body")].some((e) => e.textContent === "at the bottom"), LONG);
  await frames(s);
  out.followed = String(await atBottom(s));
  out.followedNewest = await lastDrawn(s);
  out.followedNodes = String(await listNodes(s));
  at("loading all");
  // Every older page in turn. The hub lets an account read so many pages a minute: a page it
  // refuses is shown as a notice and asked for again a second later, as a reader would.
  while (await s.page.$(".load-older")) {
    const had = await heldCount(s);
    await s.page.evaluate(() => document.querySelector(".load-older")?.click());
    await until(s, async (n) => {
      const { notices } = await import("/ui/panels.js");
      const refused = notices.get().list.some((x) => x.text.startsWith("The messages could not be read"));
      return (await import("/ui/people_chat.js")).visible("bob").length > n || !document.querySelector(".load-older") || refused;
    }, had);
    if ((await heldCount(s)) === had && (await s.page.$(".load-older"))) {
      await s.page.evaluate(async () => (await import("/ui/panels.js")).notices.set({ list: [] }));
      await new Promise((r) => setTimeout(r, 1000));
    }
  }
  out.held = String(await heldCount(s));
  await scrollList(s, "bottom");
  out.bottomAll = String(await listNodes(s));
  out.newest = await lastDrawn(s);
  out.bottomMiddle = String(await middleShowsAMessage(s));
  at("to the oldest");
  // To the top by steps of a screenful as a reader scrolls, then at once; the oldest is drawn.
  for (let i = 0; i < 5; i++) await s.page.evaluate(() => { document.querySelector(".conversation .messages").scrollTop -= 350; });
  await scrollList(s, 0);
  await scrollList(s, 0);
  out.topNodes = String(await listNodes(s));
  out.oldest = (await inView(s))?.body ?? "";
  out.topMiddle = String(await middleShowsAMessage(s));
  out.images = String(await s.page.evaluate(() => document.querySelectorAll("main img").length));
  at("and back");
  await scrollList(s, "bottom");
  await scrollList(s, "bottom");
  out.backNodes = String(await listNodes(s));
  out.backNewest = await lastDrawn(s);
  out.heapGrowthMB = String(Math.round(((await heapUsed(s)) - heap0) / 1e6));
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
};

// Errors name the step they came at.
let step = "start";
const at = (name) => { step = name; };
run(async (s, config) => {
  try {
    return await FLOWS[config.flow](s, config);
  } catch (e) {
    throw new Error("at " + step + ": " + (e?.message ?? e));
  }
});
