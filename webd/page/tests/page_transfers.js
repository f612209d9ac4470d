"use strict";
// The Transfers view's flows against the real daemon, the hub program and the command line, one
// flow per run (config.flow): hosting a chosen folder and editing the offer while the page's own
// receive card lists it; joining a `quarn send`, two of three files chosen, a pause, a reload and
// the rest; three files from this browser hosted; the peer speed test from both sides; two
// receivers on one code; the texts of a refused join and of a folder too large to host; a host awaiting its next receiver; a speed
// test stopped before its run began; and cards dismissed one after another. The chooser prints what the script
// wrote to config.pick last; the C++ test does its part at each handshake.
const fs = require("fs");
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const { trace, willPick, click, type, SEND, view, until, cardClick, tick, notices, host, join } = require(
  process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");

// A receiving card once every file asked for is ready: its word, and whether a progress line or a
// live Pause is left.
const settled = (v) => `${v.state} | progress: ${v.progress || "none"} | pause: ${v.pausable}`;

const flows = {
  // A chosen folder hosted to `quarn recv`, then joined by this page, whose list follows the
  // host's edits; everything on offer then received.
  async host(s, config, out) {
    await host(s, config, [config.folder], "folders");
    const waiting = await until(s, "Sending", (v) => v.state === "Waiting for the receiver" && v.offered.length === 3, "waited");
    out.offered = waiting.offered.join(" ");
    await s.handshake("hosting");
    await join(s, config, config.dest);
    out.before = (await until(s, "Receiving", (v) => v.onOffer.length === 3, "listed")).onOffer.join(" ");
    await cardClick(s, "Sending", "Remove top/a.bin");
    out.removed = (await until(s, "Receiving", (v) => v.onOffer.length === 2, "dropped a file")).onOffer.join(" ");
    willPick(config, [config.extra]);
    await cardClick(s, "Sending", "Add files…");
    const after = await until(s, "Receiving", (v) => v.onOffer.length === 3, "listed the added file");
    out.after = after.onOffer.join(" ");
    // The host's card redraws on its own event, which may come after the receiving card's.
    out.hostAfter = (await until(s, "Sending", (v) => v.offered.length === 3, "host listed the added file")).offered.join(" ");
    await cardClick(s, "Receiving", "Select all");
    await cardClick(s, "Receiving", "Receive selected");
    const got = await until(s, "Receiving", (v) => v.ready.length === 3, "received all");
    out.ready = got.ready.map((r) => r.split(" · ")[0]).join(" ");
    out.settled = settled(await until(s, "Receiving", (v) => v.state !== "Transferring", "settled"));
    await s.shot("transfers-host-edits");
    await s.handshake("received");
    await cardClick(s, "Receiving", "Disconnect");
    await cardClick(s, "Sending", "Disconnect");
    const over = await until(s, "Sending", (v) => v.text.includes("Dismiss"), "ended");
    out.endedEdits = ["Add files…", "Add folder…", "Remove all", "×"].filter((b) => over.text.includes(b)).join(" ");
  },

  // A `quarn send` of three files joined; two chosen; the big one paused while it moves (the small
  // one then comes), the big one chosen again, and with config.reload the page reloaded meanwhile.
  async join(s, config, out) {
    await join(s, config, config.dest);
    const listed = await until(s, "Receiving", (v) => v.onOffer.length === 3, "listed");
    out.onOffer = listed.onOffer.join(" ");
    await tick(s, ["big.bin", "small.bin"]);
    await cardClick(s, "Receiving", "Receive selected");
    const moving = (v) => v.state === "Transferring" && v.text.includes("big.bin");
    await until(s, "Receiving", moving, "moved big.bin");
    await cardClick(s, "Receiving", "Pause");
    const paused = await until(s, "Receiving", (v) => v.ready.length === 1, "finished a file");
    out.firstReady = paused.ready[0].split(" · ")[0];
    // Nothing asked for moves now: the card says so, with no rate or time left of the paused file.
    out.paused = settled(paused);
    await tick(s, ["big.bin"]);
    await cardClick(s, "Receiving", "Receive selected");
    await until(s, "Receiving", moving, "moved big.bin again");
    if (config.reload) {
      // Reloaded while the big file moves: the card comes back from the daemon's records (the
      // files on offer, the one finished, the latest progress), then goes on live.
      await s.page.reload({ waitUntil: "domcontentloaded" });
      await s.ready();
      const back = await until(s, "Receiving", (v) => moving(v) && v.onOffer.length === 3, "came back");
      out.afterReload = back.text;
      out.onOfferAfterReload = back.onOffer.join(" ");
      out.readyAfterReload = back.ready.map((r) => r.split(" · ")[0]).join(" ");
      out.cardsAfterReload = String(await s.page.evaluate(() => document.querySelectorAll("article.card").length));
    }
    const done = await until(s, "Receiving", (v) => v.ready.length === 2, "finished big.bin");
    out.ready = done.ready.map((r) => r.split(" · ")[0]).join(" ");
    // The daemon goes on reporting big.bin as the file moving; the card has it as the last one ready.
    out.settled = settled(await until(s, "Receiving", (v) => v.state !== "Transferring", "settled"));
    await s.shot("transfers-join");
    await s.handshake("received");
    await cardClick(s, "Receiving", "Disconnect");
    out.ended = (await until(s, "Receiving", (v) => v.text.includes("Dismiss"), "ended")).state;
  },

  // Three files from this browser (one of them empty), uploaded, then hosted to `quarn recv`.
  async upload(s, config, out) {
    const input = await s.page.$(SEND + " input[type=file]");
    await input.uploadFile(...config.files);
    await s.page.waitForFunction((n) => document.querySelectorAll(".paths li").length === n && !document.querySelector(".upload"), { polling: 50 }, config.files.length);
    out.chosen = await s.page.evaluate(() => [...document.querySelectorAll(".paths li .name")].map((n) => n.textContent.split("/").pop()).sort().join(" "));
    out.uploads = String(s.requests.filter((r) => r.url.includes("/api/host/upload?name=")).length);
    await type(s, SEND, config.code);
    await click(s, SEND, "Start sending");
    out.offered = (await until(s, "Sending", (v) => v.offered.length === 3, "offered")).offered.sort().join(" ");
    await s.handshake("hosting");
    await cardClick(s, "Sending", "Disconnect");
  },

  // A file hosted and joined by this page; the speed test asked from the receiving card, then from
  // the sending card, each ending with a result on the receiving card; the details read.
  async speedtest(s, config, out) {
    await host(s, config, [config.file], "files");
    await until(s, "Sending", (v) => v.offered.length === 1, "offered");
    await join(s, config, config.dest);
    await until(s, "Receiving", (v) => v.onOffer.length === 1 && v.text.includes("Speed test"), "offered a speed test");
    for (const side of ["Receiving", "Sending"]) {
      const before = s.requests.length;
      await cardClick(s, side, "Speed test");
      const r = await until(s, "Receiving", (v) => v.speed.startsWith("Speed test result: "), "had a result");
      await until(s, side, (v) => !v.text.includes("Stop speed test"), "ended the test");
      out[side] = r.speed;
      out[side + " request"] = s.requests.slice(before).filter((q) => /speedtest/.test(q.url)).map((q) => new URL(q.url).pathname).join(" ");
      // The next test's result must be new.
      await s.page.evaluate(() => import("/ui/transfer_state.js").then((m) =>
        m.transfers.set((st) => ({ cards: Object.fromEntries(Object.entries(st.cards).map(([k, c]) => [k, { ...c, speed: null }])) }))));
    }
    await cardClick(s, "Receiving", "Connection details");
    await s.page.waitForFunction(() => document.querySelector(".speedtest dl.info dt"), { polling: 50 });
    out.info = await s.page.evaluate(() => [...document.querySelectorAll(".speedtest dl.info dt")].map((d) => d.textContent).join(" "));
    await s.shot("transfers-speedtest");
    await cardClick(s, "Receiving", "Disconnect");
    // Ended before any file was asked for: nothing was finished.
    out.ended = (await until(s, "Receiving", (v) => v.text.includes("Dismiss"), "ended")).state;
    await cardClick(s, "Sending", "Disconnect");
  },

  // A receiver cut off mid-file: the card awaiting the next one shows neither that receiver's
  // progress nor its security code.
  async nextReceiver(s, config, out) {
    await host(s, config, [config.file], "files");
    await until(s, "Sending", (v) => v.offered.length === 1, "offered");
    await s.handshake("hosting");
    const moving = await until(s, "Sending", (v) => /(^|\n)[1-9][^\n]* of /.test(v.progress) && v.text.includes("Security code"), "moved with a code");
    out.moving = moving.state;
    await s.handshake("moving");
    const waiting = await until(s, "Sending", (v) => v.state === "Waiting for the receiver", "waited again");
    out.waiting = `progress: ${waiting.progress || "none"} | code: ${waiting.text.includes("Security code") ? "shown" : "none"}`;
    await cardClick(s, "Sending", "Disconnect");
  },

  // "Stop speed test" pressed as soon as it shows, while the run is still being asked for: the
  // card is idle again and the run gives no result; a second run then measures to its result.
  async speedStop(s, config, out) {
    await host(s, config, [config.file], "files");
    await until(s, "Sending", (v) => v.offered.length === 1, "offered");
    await join(s, config, config.dest);
    await until(s, "Receiving", (v) => v.onOffer.length === 1 && v.text.includes("Speed test"), "offered a speed test");
    // Both clicks in one go, the second as soon as the page has drawn the button.
    await s.page.evaluate(() => new Promise((done) => {
      const card = () => [...document.querySelectorAll("article.card")].find((c) => c.querySelector("h3")?.textContent === "Receiving");
      const button = (text) => [...card().querySelectorAll(".speedtest button")].find((b) => b.innerText.trim() === text);
      const look = () => {
        const stop = button("Stop speed test");
        if (!stop) return requestAnimationFrame(look);
        stop.click();
        done();
      };
      button("Speed test").click();
      look();
    }));
    trace("clicked Speed test, then Stop speed test");
    const idle = (v) => v.text.includes("Speed test") && !v.text.includes("Stop speed test") && v.speed === "";
    await until(s, "Receiving", idle, "went idle");
    out.idle = (await view(s, "Receiving")).speed || "none";
    // The next run is not taken for the stopped one, nor stopped by it.
    await cardClick(s, "Receiving", "Speed test");
    const r = await until(s, "Receiving", (v) => v.speed.startsWith("Speed test result: "), "had a result");
    out.second = r.speed;
    out.afterSecond = (await until(s, "Receiving", (v) => !v.text.includes("Stop speed test"), "ended the test")).speed;
    out.stops = String(s.requests.filter((q) => q.url.includes("/api/speedtest/cancel")).length);
    await cardClick(s, "Receiving", "Disconnect");
    await cardClick(s, "Sending", "Disconnect");
  },

  // Cards hosted, ended and dismissed one after another: once a card has gone, none of its nodes
  // stays alive (Chromium's own count after a collection, the first dismissed card as the base).
  async dismissed(s, config, out) {
    const cdp = await s.page.createCDPSession();
    // After two drawn frames: effects wait for the next frame, and until then the frame's records
    // and a card mounted and dismissed in between are still referenced.
    const counted = async () => {
      await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
      await cdp.send("HeapProfiler.collectGarbage");
      return cdp.send("Memory.getDOMCounters");
    };
    // Each card on a code of its own, made by the page's button.
    const once = async () => {
      willPick(config, [config.file]);
      await click(s, SEND, "Choose files…");
      await s.page.waitForFunction(() => document.querySelectorAll(".paths li").length === 1, { polling: 50 });
      await click(s, SEND, "Generate code");
      await s.page.waitForFunction((sc) => document.querySelector(sc + " input[type=text]").value !== "", { polling: 50 }, SEND);
      await click(s, SEND, "Start sending");
      await until(s, "Sending", (v) => v.offered.length === 1, "offered");
      await cardClick(s, "Sending", "Disconnect");
      await until(s, "Sending", (v) => v.text.includes("Dismiss"), "ended");
      await cardClick(s, "Sending", "Dismiss");
      await s.page.waitForFunction(() => !document.querySelector("article.card"), { polling: 50 });
    };
    await once();
    const base = await counted();
    for (let i = 0; i < config.rounds; i++) await once();
    const after = await counted();
    out.nodes = `${base.nodes} -> ${after.nodes}`;
    out.nodesGrowth = String(after.nodes - base.nodes);
    out.listenersGrowth = String(after.jsEventListeners - base.jsEventListeners);
    await cdp.detach();
  },

  // Several receivers allowed: two `quarn recv` on one code are both listed with their codes.
  async fanout(s, config, out) {
    await host(s, config, [config.folder], "folders");
    await until(s, "Sending", (v) => v.state === "Serving several receivers", "served several");
    await s.handshake("hosting");
    // The security codes the two receivers printed.
    const codes = fs.readFileSync(config.sync + "/codes", "utf8").split("\n").filter(Boolean);
    out.codes = String(codes.length);
    const rows = await until(s, "Sending", (v) => codes.every((c) => v.receivers.some((r) => r.includes(c))), "listed both");
    out.receivers = rows.receivers.join("\n");
    await s.shot("transfers-fanout");
    await cardClick(s, "Sending", "Disconnect");
  },

  // A code too short for the hub, then a folder the daemon never granted (the chooser's answer
  // replaced on its way): each refusal's text under its heading, and no card.
  async refusals(s, config, out) {
    await join(s, { ...config, code: "abc" }, config.dest);
    await s.page.waitForFunction(() => document.querySelectorAll(".notice-text").length === 1, { polling: 50 });
    out.badCode = (await notices(s))[0];
    out.badCodeCards = String(await s.page.evaluate(() => document.querySelectorAll("article.card").length));
    await s.page.close();
    await s.open({ answers: { "/api/pick": { method: "POST", body: JSON.stringify({ items: [{ path: config.ungranted, name: "x", isDir: true }] }) } } });
    await s.waitText("Start sending");
    await join(s, config, config.dest, config.ungranted);
    await s.page.waitForFunction(() => document.querySelectorAll(".notice-text").length === 1, { polling: 50 });
    out.ungranted = (await notices(s))[0];
    out.cards = String(await s.page.evaluate(() => document.querySelectorAll("article.card").length));
  },

  // A chosen folder past the catalog's cap: refused with the daemon's text as the page starts
  // sending, and no card made.
  async tooMany(s, config, out) {
    await host(s, config, [config.folder], "folders");
    await s.page.waitForFunction(() => document.querySelectorAll(".notice-text").length === 1, { polling: 50 });
    out.refused = (await notices(s))[0];
    out.cards = String(await s.page.evaluate(() => document.querySelectorAll("article.card").length));
    // The daemon's records bring back every session it holds: none.
    await s.page.reload({ waitUntil: "domcontentloaded" });
    await s.ready();
    await s.waitText("Start sending");
    out.cardsAfterReload = String(await s.page.evaluate(() => document.querySelectorAll("article.card").length));
  },
};

run(async (s, config) => {
  const out = {};
  await s.open();
  await s.waitText("Start sending");
  const texts = [];
  const keep = async () => texts.push(...(await notices(s)));
  await flows[config.flow](s, config, out);
  await keep();
  out.notices = texts.join("\n");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
