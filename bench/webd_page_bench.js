"use strict";
// The figures of webd_page_bench.cpp, measured in the page (see there).
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function metrics(page) {
  const cdp = await page.createCDPSession();
  await cdp.send("Performance.enable");
  await cdp.send("HeapProfiler.collectGarbage");
  const { metrics } = await cdp.send("Performance.getMetrics");
  await cdp.detach();
  const get = (n) => metrics.find((m) => m.name === n)?.value ?? 0;
  return { heap: get("JSHeapUsedSize"), nodes: get("Nodes") };
}

// Resolves once `click` has shown a windowed list named `crumb` that scrolls: from the click, and
// from the reply of the last `api` request to it.
async function windowedShown(page, root, crumb, api) {
  return page.evaluate((root, f, api) => new Promise((resolve) => {
    const button = [...document.querySelectorAll(root + " .windowed button.name")].find((b) => b.textContent === f);
    const t0 = performance.now();
    button.click();
    const check = () => {
      const w = document.querySelector(root + " .windowed");
      const there = document.querySelector(root + " .crumbs [aria-current]")?.textContent === f;
      if (!there || !w || w.scrollHeight <= w.clientHeight) return requestAnimationFrame(check);
      const now = performance.now();
      const listing = performance.getEntriesByType("resource").filter((e) => e.name.includes(api)).pop();
      resolve({ click: now - t0, reply: now - listing.responseEnd, request: listing.responseEnd - listing.startTime });
    };
    requestAnimationFrame(check);
  }), root, crumb, api);
}

// Records each message of the page's sockets with its time, before the page's own handler sees it.
function recordSockets() {
  window.__frames = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener("message", (e) => window.__frames.push({ t: performance.now(), data: String(e.data) }));
    }
  };
}

// The Storage view's folder and the People view's chat, each from the click to drawn (medians of
// 5) with its DOM nodes, then the whole chat loaded page by page, then inbox messages from their
// socket message to their drawn line, each sent by the bench at a handshake.
async function people(s, config) {
  const out = {};
  for (const [folder, objects] of config.folders) {
    const clicked = [];
    const replied = [];
    const requested = [];
    for (let i = 0; i < 5; i++) {
      await s.open();
      await s.page.evaluate(() => { location.hash = "#/storage"; });
      await s.page.waitForFunction((f) => [...document.querySelectorAll(".s3-files .windowed button.name")].some((b) => b.textContent === f), {}, folder);
      const t = await windowedShown(s.page, ".s3-files", folder, "/api/s3/list");
      clicked.push(t.click);
      replied.push(t.reply);
      requested.push(t.request);
      if (i === 4) out[`storage folder of ${objects} objects: DOM nodes`] = String((await metrics(s.page)).nodes);
      await s.page.close();
    }
    out[`storage folder of ${objects} objects: click to scrollable list ms (median of 5)`] = median(clicked).toFixed(0);
    out[`storage folder of ${objects} objects: reply to scrollable list ms (median of 5)`] = median(replied).toFixed(0);
    out[`storage folder of ${objects} objects: the listing request ms (median of 5)`] = median(requested).toFixed(0);
  }

  const openPeople = async () => {
    await s.page.evaluate(() => { location.hash = "#/people"; });
    await s.page.waitForFunction(() => document.querySelector('.chat-panel li[data-peer="bob"] .chat-open'));
  };
  // The messages the conversation holds (its list draws those in view).
  const messages = () => s.page.evaluate(async () => (await import("/ui/people_chat.js")).visible("bob").length);
  const shown = [];
  for (let i = 0; i < 5; i++) {
    await s.open();
    await openPeople();
    shown.push(await s.page.evaluate(async () => {
      const chat = await import("/ui/people_chat.js");
      return new Promise((resolve) => {
        const t0 = performance.now();
        document.querySelector('.chat-panel li[data-peer="bob"] .chat-open').click();
        const check = () => {
          if (chat.visible("bob").length < 50 || !document.querySelector('.conversation[data-peer="bob"] .message')) return requestAnimationFrame(check);
          resolve(performance.now() - t0);
        };
        requestAnimationFrame(check);
      });
    }));
    if (i < 4) await s.page.close();
  }
  out[`chat of ${config.messages} messages: click to first page drawn ms (median of 5)`] = median(shown).toFixed(0);
  out[`chat of ${config.messages} messages: DOM nodes, first page (${await messages()} messages)`] = String((await metrics(s.page)).nodes);
  const t0 = Date.now();
  let clicks = 0;
  while (await s.page.$(".load-older")) {
    const had = await messages();
    await s.page.evaluate(() => document.querySelector(".load-older").click());
    while ((await messages()) <= had && (await s.page.$(".load-older"))) await sleep(10);
    clicks++;
  }
  out[`chat of ${config.messages} messages: older pages loaded one by one (${clicks} clicks) ms`] = String(Date.now() - t0);
  out[`chat of ${config.messages} messages: DOM nodes, all loaded (${await messages()} messages)`] = String((await metrics(s.page)).nodes);
  await s.page.close();

  // The page with its sockets recorded, the conversation open.
  await s.open();
  await s.page.evaluateOnNewDocument(recordSockets);
  await s.page.reload({ waitUntil: "domcontentloaded" });
  await s.ready();
  await openPeople();
  await s.page.evaluate(() => document.querySelector('.chat-panel li[data-peer="bob"] .chat-open').click());
  while ((await messages()) < 50) await sleep(10);
  for (let i = 0; i < config.probes; i++) {
    const name = `probe-${i}`;
    const drawn = s.page.evaluate((text) => new Promise((resolve) => {
      const check = () => {
        const there = [...document.querySelectorAll(".conversation .message .body")].some((e) => e.textContent === text);
        if (!there) return false;
        requestAnimationFrame(() => {
          const now = performance.now();
          const frame = window.__frames.find((f) => f.data.includes(text));
          resolve({ socket: performance.timeOrigin + (frame ? frame.t : NaN), drawn: performance.timeOrigin + now });
        });
        return true;
      };
      if (check()) return;
      const watch = new MutationObserver(() => { if (check()) watch.disconnect(); });
      watch.observe(document.body, { subtree: true, childList: true, characterData: true });
    }), name);
    await s.handshake(name);
    const t = await drawn;
    out[`probe ${i} socket epoch ms`] = t.socket.toFixed(1);
    out[`probe ${i} drawn epoch ms`] = t.drawn.toFixed(1);
  }
  out[`chat after ${config.probes} inbox messages: DOM nodes`] = String((await metrics(s.page)).nodes);
  return out;
}

// Frames while the list `selector` scrolls `frames` frames up from the bottom by `step` px each,
// then as many down: each frame's time from the one before (requestAnimationFrame), in ms.
function scrollFrames(page, selector, frames, step) {
  return page.evaluate((sel, frames, step) => new Promise((resolve) => {
    const box = document.querySelector(sel);
    box.scrollTop = box.scrollHeight;
    const deltas = [];
    let last = null;
    let i = 0;
    const tick = (t) => {
      if (last !== null) deltas.push(t - last);
      last = t;
      if (i === 2 * frames) return resolve(deltas);
      box.scrollTop += (i < frames ? -1 : 1) * step;
      i++;
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }), selector, frames, step);
}
function frameFigures(out, name, deltas) {
  const sorted = deltas.slice().sort((a, b) => a - b);
  out[`${name}: frame ms while scrolling (median / 95th / max of ${sorted.length})`] =
    [sorted[Math.floor(sorted.length / 2)], sorted[Math.floor(sorted.length * 0.95)], sorted[sorted.length - 1]].map((x) => x.toFixed(1)).join(" / ");
  out[`${name}: frames over 50 ms while scrolling`] = String(sorted.filter((x) => x > 50).length);
}

// The chat with config.longPeer of config.longMessages messages, every page loaded: the list's
// nodes, the page's nodes and JS heap, and the frames while it scrolls 300 frames of 400 px up
// and back; beside it the same messages drawn whole, each with the markup of the page's rows, in a
// box of the same style.
async function longChat(s, config) {
  const out = {};
  const peer = config.longPeer;
  const name = `chat of ${config.longMessages} messages`;
  await s.open();
  await s.page.evaluate(() => { location.hash = "#/people"; });
  await s.page.waitForFunction((p) => document.querySelector(`.chat-panel li[data-peer="${p}"] .chat-open`), {}, peer);
  const m0 = await metrics(s.page);
  out["people view, no chat open: JS heap MiB / DOM nodes"] = `${(m0.heap / 1048576).toFixed(1)} / ${m0.nodes}`;
  await s.page.evaluate((p) => document.querySelector(`.chat-panel li[data-peer="${p}"] .chat-open`).click(), peer);
  await s.page.waitForFunction((p) => document.querySelector(`.conversation[data-peer="${p}"] .message`), {}, peer);
  const held = () => s.page.evaluate(async (p) => (await import("/ui/people_chat.js")).visible(p).length, peer);
  // The hub lets an account read so many pages a minute: a refused page is asked for again a
  // second later.
  const refused = () => s.page.evaluate(async () =>
    (await import("/ui/panels.js")).notices.get().list.some((x) => x.text.startsWith("The messages could not be read")));
  const t0 = Date.now();
  let clicks = 0;
  let refusals = 0;
  while (await s.page.$(".load-older")) {
    const had = await held();
    await s.page.evaluate(() => document.querySelector(".load-older")?.click());
    while ((await held()) === had && (await s.page.$(".load-older")) && !(await refused())) await sleep(10);
    clicks++;
    if ((await held()) === had && (await s.page.$(".load-older"))) {
      refusals++;
      await s.page.evaluate(async () => (await import("/ui/panels.js")).notices.set({ list: [] }));
      await sleep(1000);
    }
  }
  out[`${name}: older pages loaded one by one (${clicks} clicks, ${refusals} refused by the hub's budget) ms`] = String(Date.now() - t0);
  const listNodes = (sel) => s.page.evaluate((q) => {
    const walk = document.createTreeWalker(document.querySelector(q), NodeFilter.SHOW_ALL);
    let n = 0;
    while (walk.nextNode()) n++;
    return n;
  }, sel);
  const m1 = await metrics(s.page);
  out[`${name}, windowed: messages held / list nodes`] = `${await held()} / ${await listNodes(".conversation .messages")}`;
  out[`${name}, windowed, all loaded: JS heap MiB / DOM nodes`] = `${(m1.heap / 1048576).toFixed(1)} / ${m1.nodes}`;
  frameFigures(out, `${name}, windowed`, await scrollFrames(s.page, ".conversation .messages", 300, 400));
  const m2 = await metrics(s.page);
  out[`${name}, windowed, after scrolling: JS heap MiB / DOM nodes`] = `${(m2.heap / 1048576).toFixed(1)} / ${m2.nodes}`;

  // The same messages drawn whole, the conversation closed.
  await s.page.evaluate(async (p) => {
    const chat = await import("/ui/people_chat.js");
    const messages = chat.visible(p);
    chat.chat.set({ open: null });
    const box = document.createElement("div");
    box.className = "messages all-drawn";
    for (const m of messages) {
      const row = box.appendChild(document.createElement("div"));
      row.className = "log-row";
      const msg = row.appendChild(document.createElement("div"));
      msg.className = "message " + (m.out ? "out" : "in");
      msg.appendChild(document.createElement("p")).className = "body";
      msg.firstChild.textContent = m.body;
      const meta = msg.appendChild(document.createElement("span"));
      meta.className = "muted small meta";
      meta.textContent = new Date(m.ts * 1000).toLocaleString();
      const actions = msg.appendChild(document.createElement("span"));
      actions.className = "message-actions";
      for (const label of ["Pin", "Delete for me", "Delete for both"]) {
        const b = actions.appendChild(document.createElement("button"));
        b.type = "button";
        b.className = "link";
        b.textContent = label;
      }
    }
    document.querySelector(".chat-panel").append(box);
  }, peer);
  const m3 = await metrics(s.page);
  out[`${name}, all drawn: list nodes`] = String(await listNodes(".messages.all-drawn"));
  out[`${name}, all drawn: JS heap MiB / DOM nodes`] = `${(m3.heap / 1048576).toFixed(1)} / ${m3.nodes}`;
  frameFigures(out, `${name}, all drawn`, await scrollFrames(s.page, ".messages.all-drawn", 300, 400));
  await s.page.close();
  return out;
}

// The processes under `root` (itself included), from /proc: pid -> { ppid, cpu seconds, VmRSS MiB,
// renderer }.
function processTree(root) {
  const fs = require("fs");
  const all = new Map();
  for (const name of fs.readdirSync("/proc")) {
    if (!/^[0-9]+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      const rss = /VmRSS:\s+([0-9]+)/.exec(fs.readFileSync(`/proc/${name}/status`, "utf8"));
      const cmd = fs.readFileSync(`/proc/${name}/cmdline`, "utf8");
      all.set(+name, { ppid: +f[1], cpu: (+f[11] + +f[12]) / 100, rssMiB: rss ? +rss[1] / 1024 : 0, renderer: cmd.includes("--type=renderer") });
    } catch (e) {
      // Gone while it was read.
    }
  }
  const out = new Map();
  const take = (pid) => {
    if (!all.has(pid) || out.has(pid)) return;
    out.set(pid, all.get(pid));
    for (const [p, v] of all) if (v.ppid === pid) take(p);
  };
  take(root);
  return out;
}
const treeCpu = (root) => [...processTree(root).values()].reduce((a, v) => a + v.cpu, 0);
// The renderers' resident sizes, largest first (the one page open is the largest).
const renderersMiB = (root) => [...processTree(root).values()].filter((v) => v.renderer).map((v) => v.rssMiB).sort((a, b) => b - a);

// The daemon's page opened 7 times, each from navigation to its Send view shown (ms).
async function readyTimes(s) {
  const ready = [];
  for (let i = 0; i < 7; i++) {
    await s.open();
    await s.waitText("Start sending");
    ready.push(await s.page.evaluate(() => performance.now()));
    await s.page.close();
  }
  return ready;
}

// What the desktop program's figures stand beside: the page's ready time, the idle page's CPU
// (the whole browser and the daemon, from /proc) over config.idleSecs, and its renderer's resident
// size on the Cloud view before and after it shows the folder of config.cloudEntries.
async function besideGui(s, config) {
  const out = {};
  const ready = await readyTimes(s);
  out["ready ms (median of 7)"] = median(ready).toFixed(0);
  out["ready ms (all)"] = ready.map((x) => x.toFixed(0)).join(" ");
  const browserPid = s.browser.process().pid;
  const daemonCpu = () => processTree(config.daemonPid).get(config.daemonPid)?.cpu ?? NaN;
  await s.open();
  await s.waitText("Start sending");
  await sleep(2000);
  const b0 = treeCpu(browserPid), d0 = daemonCpu(), w0 = Date.now();
  await sleep(config.idleSecs * 1000);
  const wall = (Date.now() - w0) / 1000;
  out["idle page: seconds"] = wall.toFixed(1);
  out["idle page: browser CPU s (all its processes)"] = (treeCpu(browserPid) - b0).toFixed(2);
  out["idle page: browser % of a core"] = ((100 * (treeCpu(browserPid) - b0)) / wall).toFixed(2);
  out["idle page: daemon CPU s"] = (daemonCpu() - d0).toFixed(2);
  out["idle page: daemon % of a core"] = ((100 * (daemonCpu() - d0)) / wall).toFixed(2);
  out["idle page: renderer RSS MiB"] = renderersMiB(browserPid)[0].toFixed(1);
  await s.page.evaluate(() => { location.hash = "#/cloud"; });
  await s.page.waitForFunction((f) => [...document.querySelectorAll(".cloud-files .windowed button.name")].some((b) => b.textContent === f), {}, config.cloudFolder);
  const m0 = await metrics(s.page);
  out["cloud view, folder not open: renderer RSS MiB"] = renderersMiB(browserPid)[0].toFixed(1);
  out["cloud view, folder not open: JS heap MiB"] = (m0.heap / 1048576).toFixed(1);
  await windowedShown(s.page, ".cloud-files", config.cloudFolder, "/api/cloud/list");
  const m1 = await metrics(s.page);
  out[`cloud folder of ${config.cloudEntries} shown: renderer RSS MiB`] = renderersMiB(browserPid)[0].toFixed(1);
  out[`cloud folder of ${config.cloudEntries} shown: JS heap MiB`] = (m1.heap / 1048576).toFixed(1);
  out[`cloud folder of ${config.cloudEntries} shown: DOM nodes`] = String(m1.nodes);
  out[`cloud folder of ${config.cloudEntries} shown: all browser processes RSS MiB`] =
    [...processTree(browserPid).values()].reduce((a, v) => a + v.rssMiB, 0).toFixed(1);
  await s.page.close();
  return out;
}

run(async (s, config) => {
  if (config.flow === "people") return people(s, config);
  if (config.flow === "long-chat") return longChat(s, config);
  if (config.flow === "beside-gui") return besideGui(s, config);
  const out = {};
  const ready = await readyTimes(s);
  out["ready ms (median of 7)"] = median(ready).toFixed(0);

  // The hub's own share page of a folder, from navigation to its listing shown.
  const shareReady = [];
  for (let i = 0; i < 7; i++) {
    const page = await s.browser.newPage();
    await page.goto(config.shareUrl, { waitUntil: "domcontentloaded" });
    await page.waitForFunction((n) => document.querySelector("#content") && !document.querySelector("#content").hidden &&
                               document.querySelectorAll(".entry").length === n, { polling: 10 }, config.sharedEntries);
    shareReady.push(await page.evaluate(() => performance.now()));
    await page.close();
  }
  out[`hub share page of a folder of ${config.sharedEntries} ready ms (median of 7)`] = median(shareReady).toFixed(0);

  await s.open();
  await s.waitText("Start sending");
  const files = (n) => Array.from({ length: n }, (_, i) => ({ index: i, name: `file-${i}.bin`, size: 1000 + i, relPath: `folder/file-${i}.bin` }));
  for (const n of [100, 10000]) {
    const t0 = await s.page.evaluate(() => performance.now());
    await s.call("transfer_state.js", "applyProgress", { transferId: "list-" + n, role: "receiver", state: "catalog", files: files(n) });
    await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const t1 = await s.page.evaluate(() => performance.now());
    out[`list of ${n} files: render ms`] = (t1 - t0).toFixed(0);
    out[`list of ${n} files: DOM nodes`] = String((await metrics(s.page)).nodes);
    await s.call("transfer_state.js", "removeCard", "list-" + n);
  }
  out["plain table of 10000 rows: DOM nodes"] = String(
    await s.page.evaluate(() => {
      const table = document.createElement("table");
      for (let i = 0; i < 10000; i++) {
        const tr = table.insertRow();
        for (const v of [`folder/file-${i}.bin`, String(1000 + i)]) tr.insertCell().textContent = v;
      }
      document.body.append(table);
      const n = document.querySelectorAll("*").length;
      table.remove();
      return n;
    }),
  );
  await s.page.close();

  // The Settings view from navigation to drawn (its diagnostics line and firewall card read).
  const settingsReady = [];
  for (let i = 0; i < 7; i++) {
    await s.open({ url: config.entry + "#/settings" });
    await s.page.waitForFunction(() => /record/.test(document.querySelector(".diag-line")?.innerText ?? "") && document.querySelector(".fw-status"), { polling: 10 });
    settingsReady.push(await s.page.evaluate(() => performance.now()));
    await s.page.close();
  }
  out["settings view ready ms (median of 7)"] = median(settingsReady).toFixed(0);

  // The main thread's busy share: the idle page, then the speed-test view reading its status
  // every 400 ms, each for the same time.
  const busyShare = async (page, secs) => {
    const cdp = await page.createCDPSession();
    await cdp.send("Performance.enable");
    const task = async () => (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
    const t0 = await task();
    const w0 = Date.now();
    await sleep(secs * 1000);
    const share = (await task()) - t0;
    const wall = (Date.now() - w0) / 1000;
    await cdp.detach();
    return ((100 * share) / wall).toFixed(2) + " %";
  };
  await s.open();
  await s.waitText("Start sending");
  out["idle page: main-thread busy share"] = await busyShare(s.page, config.pollSecs);
  await s.page.evaluate(() => { location.hash = "#/speedtest"; });
  await s.page.waitForFunction(() => document.querySelector(".speedtest .actions"));
  out["speed-test view polling at 400 ms: main-thread busy share"] = await busyShare(s.page, config.pollSecs);
  out["speed-test view: status reads"] = String(s.requests.filter((r) => r.url.endsWith("/api/st/status")).length);
  await s.page.close();

  // The Cloud view signed in to the hub: from the click on the folder of config.cloudEntries to its
  // drawn, scrollable list, from the listing's reply to it, the listing request itself (the daemon
  // asking the hub) (medians of 5), and its DOM nodes.
  const clicked = [];
  const shown = [];
  const requested = [];
  for (let i = 0; i < 5; i++) {
    await s.open();
    await s.waitText("Start sending");
    await s.page.evaluate(() => { location.hash = "#/cloud"; });
    await s.page.waitForFunction((f) => [...document.querySelectorAll(".cloud-files .windowed button.name")].some((b) => b.textContent === f), {}, config.cloudFolder);
    const t = await windowedShown(s.page, ".cloud-files", config.cloudFolder, "/api/cloud/list");
    clicked.push(t.click);
    shown.push(t.reply);
    requested.push(t.request);
    if (i === 4) out[`cloud folder of ${config.cloudEntries} entries: DOM nodes`] = String((await metrics(s.page)).nodes);
    await s.page.close();
  }
  out[`cloud folder of ${config.cloudEntries} entries: click to scrollable list ms (median of 5)`] = median(clicked).toFixed(0);
  out[`cloud folder of ${config.cloudEntries} entries: reply to scrollable list ms (median of 5)`] = median(shown).toFixed(0);
  out[`cloud folder of ${config.cloudEntries} entries: the listing request ms (median of 5)`] = median(requested).toFixed(0);

  // 20 running transfers over written answers (beside a folder of as many entries), read every 500 ms.
  const entries = Array.from({ length: config.cloudEntries }, (_, i) => ({ name: `file-${i}.bin`, isDir: false, size: 1000 + i, modified: 1767000000 }));
  const cloudStatus = { ok: true, plan: "premium", httpMode: "auto", protocol: "HTTP/2", speedtest: null,
    limits: { storageBytes: 1e12, ingressBytes: 0, egressBytes: 0 }, usage: { bytes: 1e9, objects: config.cloudEntries }, traffic: { month: "2026-12", ingress: 0, egress: 0 } };
  const answers = {
    "/api/cloud/status": { body: JSON.stringify(cloudStatus) },
    "/api/cloud/list": { body: JSON.stringify({ ok: true, path: "", entries }) },
  };
  const running = Array.from({ length: 20 }, (_, i) => ({ id: "c" + (i + 1), active: true, uploading: i % 2 === 0, label: `Uploading file-${i}.bin`,
    done: 1e6 * i, total: 1e9, bytesPerSec: 4e6, etaMs: 60000, error: null, doneMsg: null, cancelled: false }));
  await s.open({ answers: { ...answers, "/api/cloud/progress": { body: JSON.stringify({ transfers: running }) } } });
  await s.waitText("Start sending");
  await s.page.evaluate(() => { location.hash = "#/cloud"; });
  await s.page.waitForFunction(() => document.querySelectorAll(".ct-row").length === 20);
  const reads0 = s.requests.filter((r) => r.url.endsWith("/api/cloud/progress")).length;
  out["cloud view with 20 transfers read every 500 ms: main-thread busy share"] = await busyShare(s.page, config.pollSecs);
  out["cloud view with 20 transfers: progress reads"] = String(s.requests.filter((r) => r.url.endsWith("/api/cloud/progress")).length - reads0);
  await s.page.close();

  // Three transfers at four events a second each, for the configured minutes.
  await s.open();
  await s.waitText("Start sending");
  await s.page.evaluate(() => {
    import("/ui/transfer_state.js").then((m) => {
      let n = 0;
      window.__feed = setInterval(() => {
        n++;
        for (const id of ["a", "b", "c"])
          m.applyProgress({ transferId: id, role: id === "a" ? "sender" : "receiver", state: id === "a" ? "hosting" : "downloading",
            fileName: `file-${n % 50}.bin`, totalBytes: 1e10, transferBytes: n * 1e6, bytesPerSec: 4e6 + (n % 7) * 1e5,
            notices: n % 40 === 0 ? [`notice ${n}`] : undefined });
      }, 250);
    });
  });
  const start = Date.now();
  for (let minute = 0; minute <= config.minutes; minute++) {
    const m = await metrics(s.page);
    out[`busy minute ${String(minute).padStart(2, "0")}: heap MB / nodes`] = `${(m.heap / 1e6).toFixed(2)} / ${m.nodes}`;
    if (minute < config.minutes) await sleep(Math.max(0, start + (minute + 1) * 60000 - Date.now()));
  }
  return out;
});
