"use strict";
// Transfers between the daemon's page and the other side, one flow per run (config.flow):
// "pagetopage": A's page to B's page, both asked the code, a pause (during which a third peer is
// refused the code) and the rest, then the end;
// "fanout": files uploaded from A's browser hosted to several receivers, B's page and `quarn
// recv`; "embedded": A's page hosts a folder on A's own hub, B's page (B's daemon, B's profile)
// joins it through that hub and receives everything, then both cards' speed tests and connection
// details; "cli": the page's offer changed on its card while it waits, then hosted to `quarn
// recv`, and a `quarn send` joined and received, then the local diagnostics cleared; "webseed": an s3rver connection chosen for web
// seeds in the Storage view, then a file and a folder hosted to `quarn recv`. The C++ test checks
// the bytes at each step.
const { run, otherUser, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const fs = require("fs");
const path = require("path");
const { trace, willPick, SEND, click, type, host, join, view, until, cardClick, tick, notices, disconnect } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");
const { newS3, clickText } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js");

const names = (ready) => ready.map((r) => r.split(" · ")[0]).sort().join(" ");

// Receives everything the receiving card lists, `count` files.
async function receiveAll(s, count) {
  await until(s, "Receiving", (v) => v.onOffer.length === count, "listed");
  await cardClick(s, "Receiving", "Select all");
  await cardClick(s, "Receiving", "Receive selected");
  return until(s, "Receiving", (v) => v.ready.length === count, "received all");
}

const settingsPosts = (p) => p.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/settings")).length;
const isSettingsPost = (r) => r.method === "POST" && r.url.endsWith("/api/settings");

// In the settings view: the paranoid level (every code is a question), and a bandwidth limit when
// `mbps` is given; then back to the transfers.
async function paranoid(p, mbps) {
  await p.page.evaluate(() => { location.hash = "#/settings"; });
  const level = 'input[name="security_profile"][value="paranoid"]';
  await p.page.waitForSelector(level);
  let n = settingsPosts(p);
  await p.page.click(level);
  await p.waitRequest(isSettingsPost, n + 1);
  if (mbps) {
    n = settingsPosts(p);
    await p.page.click('input[name="bandwidth_mbps"]', { clickCount: 3 });
    await p.page.type('input[name="bandwidth_mbps"]', String(mbps));
    await p.page.keyboard.press("Tab");
    await p.waitRequest(isSettingsPost, n + 1);
  }
  await p.page.evaluate(() => { location.hash = "#/transfers"; });
  await p.waitText("Start sending");
}

// The catalog's words for a card whose connection dropped.
const RECONNECTING = JSON.parse(fs.readFileSync(process.env.QUARN_SOURCE + "/webd/ui/locales/en.json", "utf8"))["card.reconnecting"];

// From now on the page counts each code dialog it shows (window.__asked).
const countQuestions = (p) =>
  p.page.evaluate(() => {
    window.__asked = 0;
    let shown = null;
    new MutationObserver(() => {
      const code = document.querySelector('[role="dialog"] .sas-code');
      if (code && code !== shown) window.__asked++;
      shown = code;
    }).observe(document.body, { childList: true, subtree: true });
  });
const asked = (p) => p.page.evaluate(() => String(window.__asked));
// The security code a card shows.
const cardCode = (v) => (v.text.match(/Security code: ([\d ]+)/) ?? [])[1]?.trim() ?? "";

// The security code the page is asked to confirm, once its dialog is up.
async function askedCode(p) {
  await p.page.waitForFunction(() => document.querySelector('[role="dialog"] .sas-code'), { polling: 50 });
  return p.page.evaluate(() => document.querySelector('[role="dialog"] .sas-code').textContent);
}

const flows = {
  // A's page hosts a folder to B's page; both confirm the code in their dialogs; B takes every
  // file, pauses the big one while it moves and takes it again; with config.cut the test cuts B's
  // link while the big file moves again, both cards show the drop, A's does not end, and the test
  // heals it; A's Disconnect ends both cards, and each page dismisses its own.
  async pagetopage(s, config, out) {
    const b = await otherUser(config, config.b);
    await b.open();
    await b.waitText("Start sending");
    await paranoid(s, config.mbps);
    await paranoid(b);
    await host(s, config, [config.folder], "folders");
    await until(s, "Sending", (v) => v.state === "Waiting for the receiver" && v.offered.length === config.files, "waited");
    await join(b, b.config, config.b.dest);
    out.hostCode = await askedCode(s);
    out.joinCode = await askedCode(b);
    await s.shot("page-to-page-code-host");
    await b.shot("page-to-page-code-join");
    await s.page.click('[role="dialog"] button.primary');
    await b.page.click('[role="dialog"] button.primary');
    await countQuestions(s);
    await countQuestions(b);
    await until(b, "Receiving", (v) => v.onOffer.length === config.files, "listed");
    await cardClick(b, "Receiving", "Select all");
    await cardClick(b, "Receiving", "Receive selected");
    const moving = (v) => v.state === "Transferring" && v.text.includes(config.big);
    await until(b, "Receiving", moving, "moved the big file");
    await cardClick(b, "Receiving", "Pause");
    out.readyAfterPause = names((await until(b, "Receiving", (v) => v.ready.length === config.files - 1, "finished the others")).ready);
    // A third peer tries the code while the two are connected; the test runs it and checks its refusal.
    // Both cards still show the connection with its code, and neither has ended.
    const holds = async (p, heading) => {
      const v = await view(p, heading);
      const digits = (x) => x.replace(/\D/g, "");
      return String(digits(v.text).includes(digits(out.hostCode)) && !v.text.includes("Dismiss") && !/reconnecting/i.test(v.text));
    };
    await s.handshake("third");
    out.hostAfterThird = await holds(s, "Sending");
    out.joinAfterThird = await holds(b, "Receiving");
    await tick(b, [config.big]);
    await cardClick(b, "Receiving", "Receive selected");
    if (config.cut) {
      await until(b, "Receiving", (v) => moving(v) && v.ready.length === config.files - 1, "moved the big file again");
      await s.handshake("cut");
      const cutAt = Date.now();
      // Each card's line of the drop, with its reason, as it first shows, and the host's latest
      // (its reason is the last failed wait's). The link stays cut past QUIC's 60 s idle timeout
      // and until both cards show the drop; a card that never shows one leaves its last text for
      // the test's message. The host card must not end meanwhile.
      const line = (v) => (v?.text ?? "").split("\n").find((l) => l.includes(RECONNECTING)) ?? "";
      const deadline = cutAt + 200000;
      out.hostEndedAtCut = "";
      out.joinStalledLine = "";
      for (;;) {
        const [h, j] = [await view(s, "Sending"), await view(b, "Receiving")];
        out.hostDropped ||= line(h);
        out.hostLastDrop = line(h) || out.hostLastDrop || "";
        out.joinDropped ||= line(j);
        // A stalled file shows no rate and no time to wait ("0 bit/s · ETA 5.77e+52…" before).
        if (/(^|\D)0 bit\/s|e\+\d/.test(j?.progress ?? "")) out.joinStalledLine ||= j.progress;
        if (!out.hostEndedAtCut && (h?.text ?? "").includes("Dismiss")) out.hostEndedAtCut = h.text;
        if (out.hostDropped && out.joinDropped && Date.now() - cutAt > 65000) break;
        if (out.hostEndedAtCut || Date.now() > deadline) {
          out.hostAtCut = h?.text ?? "";
          out.joinAtCut = j?.text ?? "";
          break;
        }
        await sleep(50);
      }
      out.cutSecs = String(Math.round((Date.now() - cutAt) / 1000));
      trace("drop shown after " + out.cutSecs + " s: host " + JSON.stringify(out.hostLastDrop) + ", join " + JSON.stringify(out.joinDropped));
      await s.shot("page-to-page-reconnecting-host");
      await b.shot("page-to-page-reconnecting-join");
      await s.handshake("heal");
    }
    out.ready = names((await until(b, "Receiving", (v) => v.ready.length === config.files, "received all")).ready);
    out.hostCodeAtEnd = cardCode(await view(s, "Sending"));
    out.joinCodeAtEnd = cardCode(await view(b, "Receiving"));
    out.hostAsked = await asked(s);
    out.joinAsked = await asked(b);
    await s.shot("page-to-page-host");
    await b.shot("page-to-page-join");
    await s.handshake("received");
    await cardClick(s, "Sending", "Disconnect");
    await until(s, "Sending", (v) => v.text.includes("Dismiss"), "ended");
    out.joinEnded = (await until(b, "Receiving", (v) => v.text.includes("Dismiss"), "ended by the host")).state;
    for (const [p, heading] of [[s, "Sending"], [b, "Receiving"]]) {
      await cardClick(p, heading, "Dismiss");
      await p.page.waitForFunction(() => !document.querySelector("article.card"), { polling: 50 });
    }
    out.joinNotices = (await notices(b)).join("\n");
    out.joinFaults = (await b.faults(b.config.csrf)).join("\n");
  },


  // Several receivers allowed from the settings view; files uploaded from this browser hosted on
  // one code; B's page and a `quarn recv` both take them, and the host lists both with their codes.
  async fanout(s, config, out) {
    await s.page.evaluate(() => { location.hash = "#/settings"; });
    await s.page.waitForSelector('input[name="allow_fanout"]');
    const posts = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/settings")).length;
    await s.page.click('input[name="allow_fanout"]');
    await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/settings"), posts + 1);
    await s.page.evaluate(() => { location.hash = "#/transfers"; });
    await s.waitText("Start sending");
    const input = await s.page.$(SEND + " input[type=file]");
    await input.uploadFile(...config.uploads);
    await s.page.waitForFunction((n) => document.querySelectorAll(".paths li").length === n && !document.querySelector(".upload"), { polling: 50 }, config.uploads.length);
    await type(s, SEND, config.code);
    await click(s, SEND, "Start sending");
    await until(s, "Sending", (v) => v.state === "Serving several receivers", "served several");
    const b = await otherUser(config, config.b);
    await b.open();
    await b.waitText("Start sending");
    await join(b, b.config, config.b.dest);
    out.ready = names((await receiveAll(b, config.uploads.length)).ready);
    out.joinCode = await b.page.evaluate(() => {
      const card = [...document.querySelectorAll("article.card")].find((c) => c.querySelector("h3")?.textContent === "Receiving");
      return (card.innerText.match(/Security code: (\d+)/) ?? [])[1] ?? "";
    });
    await s.handshake("hosting");
    const codes = [out.joinCode, fs.readFileSync(config.sync + "/cliCode", "utf8").trim()];
    const rows = await until(s, "Sending", (v) => codes.every((c) => v.receivers.some((r) => r.includes(c))), "listed both");
    out.receivers = rows.receivers.join("\n");
    await s.shot("fanout-host");
    await b.shot("fanout-join");
    await disconnect(b, "Receiving");
    await disconnect(s, "Sending");
    out.joinFaults = (await b.faults(b.config.csrf)).join("\n");
  },

  // A storage connection to s3rver saved in the Storage view and chosen there for web seeds; a file
  // and a folder hosted on a code, the file mirrored to it before the host joins (a folder is not),
  // and `quarn recv` takes both.
  async webseed(s, config, out) {
    await s.page.evaluate(() => { location.hash = "#/storage"; });
    await s.page.waitForFunction(() => document.querySelector(".s3-connections"));
    await newS3(s, config, config.name, config.bucket, config.secret);
    await clickText(s, ".s3-editor button", "Save");
    await s.page.waitForFunction(() => !document.querySelector(".s3-editor"));
    const n = settingsPosts(s);
    await s.page.waitForFunction((name) => [...document.querySelectorAll(".s3-profile")].some((r) => r.querySelector(".name").textContent === name), { polling: 50 }, config.name);
    await s.page.evaluate((name) => {
      const row = [...document.querySelectorAll(".s3-profile")].find((r) => r.querySelector(".name").textContent === name);
      [...row.querySelectorAll("button")].find((b) => b.textContent.trim() === "Use for web seeds").click();
    }, config.name);
    await s.waitRequest(isSettingsPost, n + 1);
    out.seedBody = s.requests.filter(isSettingsPost).pop().body;
    await s.page.waitForFunction((name) => {
      const row = [...document.querySelectorAll(".s3-profile")].find((r) => r.querySelector(".name").textContent === name);
      return [...row.querySelectorAll(".badge")].some((b) => b.textContent === "web seeds");
    }, { polling: 50 }, config.name);
    await s.shot("web-seed-storage");
    await s.page.evaluate(() => { location.hash = "#/transfers"; });
    await s.waitText("Start sending");
    await host(s, config, [config.file, config.folder], "files");
    const waiting = await until(s, "Sending", (v) => v.state === "Waiting for the receiver" && v.offered.length === config.files, "waited");
    out.offered = waiting.offered.slice().sort().join(" ");
    out.cardNotices = await s.page.evaluate(() => [...document.querySelectorAll("article.card .card-notices li")].map((l) => l.textContent).join("\n"));
    await s.handshake("hosting");
    await s.shot("web-seed-hosted");
    await disconnect(s, "Sending");
  },

  async embedded(s, config, out) {
    trace("second browser");
    const b = await otherUser(config, config.b);
    await b.open();
    await b.waitText("Start sending");
    trace("second page up");
    await host(s, config, [config.folder], "folders");
    const waiting = await until(s, "Sending", (v) => v.state === "Waiting for the receiver" && v.offered.length === config.files, "waited");
    out.offered = waiting.offered.slice().sort().join(" ");
    await join(b, b.config, config.b.dest);
    out.ready = names((await receiveAll(b, config.files)).ready);
    await s.shot("embedded-hub-host");
    await b.shot("embedded-hub-join");
    await s.handshake("received");
    // With everything received: the receiver's speed test, stopped while it measures, and each
    // side's connection details; then the sender's own speed test.
    await cardClick(b, "Receiving", "Speed test");
    const measured = await until(b, "Receiving", (v) => /^(Measuring|Speed test result)/.test(v.speed), "measured");
    out.speed = measured.speed;
    if (measured.text.includes("Stop speed test")) {
      const stopped = b.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/speedtest/cancel");
      await cardClick(b, "Receiving", "Stop speed test");
      out.stopped = String((await stopped).status());
    }
    const details = async (p, heading) => {
      await cardClick(p, heading, "Connection details");
      await p.page.waitForFunction((h) => [...document.querySelectorAll("article.card")].find((c) => c.querySelector("h3")?.textContent === h)?.querySelector(".speedtest dl.info dt"), { polling: 50 }, heading);
      return p.page.evaluate((h) => [...document.querySelectorAll("article.card")].find((c) => c.querySelector("h3")?.textContent === h).querySelector(".speedtest dl.info").innerText, heading);
    };
    out.joinInfo = await details(b, "Receiving");
    out.hostInfo = await details(s, "Sending");
    const hostTest = s.page.waitForResponse((r) => new URL(r.url()).pathname === "/api/host/speedtest");
    await cardClick(s, "Sending", "Speed test");
    out.hostSpeedtest = String((await hostTest).status());
    await disconnect(b, "Receiving");
    await disconnect(s, "Sending");
    out.joinNotices = (await notices(b)).join("\n");
    out.joinFaults = (await b.faults(b.config.csrf)).join("\n");
  },

  // The code the form makes is replaced by the test's; while the receiver is awaited the offer is
  // changed from the card (a file added and removed, all removed, the folder added again).
  async cli(s, config, out) {
    await click(s, SEND, "Generate code");
    await s.page.waitForFunction((sel) => document.querySelector(sel + " input[type=text]").value !== "", { polling: 50 }, SEND);
    out.generated = await s.page.$eval(SEND + " input[type=text]", (i) => i.value);
    await host(s, config, [config.folder], "folders");
    const offered = (n) => until(s, "Sending", (v) => v.state === "Waiting for the receiver" && v.offered.length === n, "offered " + n);
    await offered(config.files);
    willPick(config, [config.extra]);
    await cardClick(s, "Sending", "Add files…");
    out.withExtra = (await offered(config.files + 1)).offered.slice().sort().join(" ");
    await cardClick(s, "Sending", "Remove " + path.basename(config.extra));
    await offered(config.files);
    await cardClick(s, "Sending", "Remove all");
    await offered(0);
    willPick(config, [config.folder]);
    await cardClick(s, "Sending", "Add folder…");
    const waiting = await offered(config.files);
    out.offered = waiting.offered.slice().sort().join(" ");
    await s.handshake("hosting");
    await s.shot("cli-hosted");
    await disconnect(s, "Sending");
    await s.handshake("sending");
    await join(s, { ...config, code: config.sendCode }, config.dest);
    out.ready = names((await receiveAll(s, config.sendFiles)).ready);
    await s.shot("cli-joined");
    await s.handshake("received");
    await disconnect(s, "Receiving");
    // The two sessions are in the local diagnostics, which the settings view clears after asking.
    await s.page.evaluate(() => { location.hash = "#/settings"; });
    await s.page.waitForFunction(() => document.querySelector(".diagnostics .diag-line"), { polling: 50 });
    out.diagnostics = await s.page.$eval(".diagnostics .diag-line", (e) => e.textContent);
    await clickText(s, ".diagnostics button", "Clear local diagnostics");
    await clickText(s, ".dialog button", "Clear");
    await s.waitText("Local diagnostics cleared.");
    await s.page.waitForFunction(() => /^0 record/.test(document.querySelector(".diagnostics .diag-line")?.textContent ?? ""), { polling: 50 });
    out.cleared = await s.page.$eval(".diagnostics .diag-line", (e) => e.textContent);
  },
};

run(async (s, config) => {
  const out = {};
  await s.open();
  await s.waitText("Start sending");
  trace("page up");
  await flows[config.flow](s, config, out);
  out.notices = (await notices(s)).join("\n");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
