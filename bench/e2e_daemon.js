"use strict";
// bench/e2e.sh's `daemon` rows: one row a run, driving quarnd with the requests its page sends
// (Host and Origin of the daemon, x-quarn-token, x-quarn-csrf on writes; the page's event socket
// for a receive), or the page itself in headless Chromium for the page row. The config is the one
// argument, a JSON object; the last line printed is a JSON object whose "seconds" is the row's own
// time, from its first request to the end of its transfer.
//
// ops:
//   transfer  A hosts `file` under `code`; B joins into `dest` (or, with `recv`, that command runs
//             as the receiver) until every file is on B's disk.
//   cloud     A uploads `file` into cloud folder `remote`, or downloads `path` (a file, or with
//             `zip` a folder as one archive) into `dest`; polls /api/cloud/progress as the page does.
//   s3        A connects to the s3 connection `s3` (saved once), then uploads `file` (or downloads
//             `key` into `dest`) bonded over `interfaces`; polls /api/s3/progress.
//   page      A's page: the time from navigation to its drawn frame (median of `loads`), then
//             `minutes` of moving through every view while a cloud listing and a host run now and
//             then, with the JS heap (after a collection) and the DOM nodes at the start and each
//             minute.
const fs = require("fs");
const http = require("http");
const { spawn } = require("child_process");

const config = JSON.parse(process.argv[2]);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const deadline = Date.now() + (config.timeoutSecs ?? 900) * 1000;
const fail = (why) => {
  console.log(JSON.stringify({ error: String(why) }));
  process.exit(1);
};
const overdue = (what) => {
  if (Date.now() > deadline) fail(what + ": out of time");
};

class Daemon {
  constructor(d) {
    this.port = d.port;
    this.token = d.token;
    this.choice = d.choice;
    this.base = "http://127.0.0.1:" + d.port;
    this.csrf = "";
  }
  request(method, path, body) {
    const data = body === undefined ? undefined : JSON.stringify(body);
    const headers = { Host: "127.0.0.1:" + this.port, Origin: this.base, "x-quarn-token": this.token };
    if (method !== "GET") headers["x-quarn-csrf"] = this.csrf;
    if (data !== undefined) {
      headers["Content-Type"] = "application/json";
      headers["Content-Length"] = Buffer.byteLength(data);
    }
    return new Promise((resolve, reject) => {
      const req = http.request({ host: "127.0.0.1", port: this.port, method, path, headers }, (res) => {
        const parts = [];
        res.on("data", (c) => parts.push(c));
        res.on("end", () => {
          const text = Buffer.concat(parts).toString();
          let json = null;
          try {
            json = JSON.parse(text);
          } catch (e) {
            // A body that is not JSON is reported as text.
          }
          // The storage routes answer a failure as 200 with an "error" member.
          if (res.statusCode !== 200 || typeof json?.error === "string")
            reject(new Error(`${method} ${path}: ${res.statusCode} ${text.slice(0, 300)}`));
          else resolve(json ?? text);
        });
      });
      req.on("error", reject);
      req.setTimeout(120000, () => req.destroy(new Error(`${method} ${path}: no answer`)));
      if (data !== undefined) req.write(data);
      req.end();
    });
  }
  get(path) {
    return this.request("GET", path);
  }
  post(path, body = {}) {
    return this.request("POST", path, body);
  }
  async open() {
    const c = await this.get("/api/csrf");
    this.csrf = c.csrf;
    if (!this.csrf) throw new Error("the daemon gave no CSRF token");
  }
  // What the chooser gives next, then the pick the page's button makes.
  async pick(path, kind) {
    this.choose(path);
    const r = await this.post("/api/pick", { kind });
    if (!Array.isArray(r.items) || r.items.length === 0) throw new Error("the pick chose nothing: " + JSON.stringify(r));
  }
  choose(path) {
    fs.writeFileSync(this.choice, path + "\n");
  }
  // The page's event socket, its messages kept in order.
  events() {
    const WebSocket = require(config.ws);
    const ws = new WebSocket(`ws://127.0.0.1:${this.port}/api/events`, {
      headers: { Origin: this.base, "x-quarn-token": this.token },
    });
    const got = [];
    ws.on("message", (m) => {
      try {
        got.push(JSON.parse(m.toString()));
      } catch (e) {
        // Only records are read.
      }
    });
    return new Promise((resolve, reject) => {
      ws.on("open", () => resolve({ ws, got }));
      ws.on("error", reject);
    });
  }
}

// Polls a progress route until transfer `id` is no longer active; the addresses its lanes were
// shown on (the storage route's perNic) meanwhile.
async function until_done(d, route, id) {
  const nics = new Set();
  for (;;) {
    overdue(route);
    const shown = await d.get(route);
    for (const lane of shown.perNic ?? []) if (lane.bytes > 0) nics.add(lane.ip);
    const entry = (shown.transfers ?? []).find((t) => t.id === id);
    if (entry && !entry.active) {
      if (entry.error !== null && entry.error !== undefined) throw new Error(route + ": " + JSON.stringify(entry));
      if (entry.cancelled) throw new Error(route + ": cancelled");
      return [...nics].sort().join(",");
    }
    await sleep(20);
  }
}

async function host(a, file, code) {
  await a.pick(file, "files");
  const r = await a.post("/api/host", { code, paths: [file], signalUrl: config.signal });
  for (;;) {
    overdue("host");
    const files = await a.post("/api/host/files", { transferId: r.transferId });
    if (!JSON.stringify(files).includes('"hashing":true')) return r.transferId;
    await sleep(20);
  }
}

// The receiver starts as soon as the host is asked, as `quarn recv` and `quarn send` start together
// in the command line's row: the host hashes while the receiver finds it.
async function transfer(a, b) {
  await a.pick(config.file, "files");
  if (!config.recv) await b.pick(config.dest, "folders");
  const t0 = performance.now();
  const hosted = (await a.post("/api/host", { code: config.code, paths: [config.file], signalUrl: config.signal })).transferId;
  let joined = null;
  let route = "";
  if (config.recv) {
    const child = spawn(config.recv[0], config.recv.slice(1), { stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    child.stdout.on("data", (c) => (out += c));
    child.stderr.on("data", (c) => (out += c));
    const rc = await new Promise((resolve) => child.on("close", resolve));
    if (rc !== 0) throw new Error("the receiver exited " + rc + ": " + out.slice(-800));
    // The receiver's own word for its route (it runs with --json).
    for (const line of out.split("\n")) {
      if (!line.startsWith("{")) continue;
      try {
        const e = JSON.parse(line);
        if (e.event === "connected" && !route) route = e.transport === "quic" && e.relayed === false ? "ice" : `${e.transport}${e.relayed ? "-relay" : ""}`;
      } catch (e) {
        // Only records are read.
      }
    }
  } else {
    const { ws, got } = await b.events();
    const r = await b.post("/api/join", { code: config.code, dest: config.dest, signalUrl: config.signal });
    joined = r.transferId;
    let seen = 0;
    let files = -1;
    let ready = 0;
    for (;;) {
      overdue("join");
      while (seen < got.length) {
        const m = got[seen++];
        if (m.transferId !== joined) continue;
        if (m.state === "error") throw new Error("the receive failed: " + m.error);
        if (m.state === "connected" && !route) route = m.path;
        if (m.state === "catalog" && files < 0) {
          const indices = (m.files ?? []).map((f) => f.index);
          files = indices.length;
          await b.post("/api/download", { transferId: joined, indices });
        }
        if (m.state === "fileReady") ready++;
      }
      if (files >= 0 && ready >= files) break;
      await sleep(10);
    }
    ws.close();
  }
  const seconds = +((performance.now() - t0) / 1000).toFixed(3);
  await a.post("/api/disconnect", { transferId: hosted }).catch(() => {});
  if (joined) await b.post("/api/disconnect", { transferId: joined }).catch(() => {});
  return { seconds, route };
}

async function cloud(a) {
  const t0 = performance.now();
  let id;
  if (config.file) {
    a.choose(config.file);
    let r = await a.post("/api/cloud/upload", { path: config.remote, folder: false });
    // The name is taken from an earlier round: the page's dialog answers "replace".
    if (r.needsConfirm) r = await a.post("/api/cloud/upload-confirm", { token: r.confirmToken });
    id = r.ids?.[0] ?? r.id;
  } else {
    await a.pick(config.dest, "folders");
    const name = config.path.split("/").pop();
    const r = await a.post("/api/cloud/download", {
      path: config.path, name, dir: !!config.zip, zip: !!config.zip, destDir: config.dest, mode: "replace",
    });
    id = r.ids?.[0] ?? r.id;
  }
  if (!id) throw new Error("the daemon started no transfer");
  await until_done(a, "/api/cloud/progress", id);
  return { seconds: +((performance.now() - t0) / 1000).toFixed(3) };
}

async function s3(a) {
  // The connection is saved once; each run connects to it as the page's button does (the reply
  // comes once connected).
  const saved = (await a.get("/api/s3/profiles")).profiles ?? [];
  let id = saved.find((p) => p.name === config.s3.name)?.id;
  if (!id) id = (await a.post("/api/s3/save", config.s3)).id;
  if (!id) throw new Error("the connection was not saved");
  await a.post("/api/s3/connect", { id });
  const t0 = performance.now();
  let r;
  if (config.file) {
    a.choose(config.file);
    r = await a.post("/api/s3/upload", { sub: "", parallelism: 8, interfaces: config.interfaces });
  } else {
    await a.pick(config.dest, "folders");
    r = await a.post("/api/s3/download", {
      key: config.key, name: config.key.split("/").pop(), destDir: config.dest, parallelism: 8, interfaces: config.interfaces,
    });
  }
  if (!r.id) throw new Error("the daemon started no transfer: " + JSON.stringify(r));
  const nics = await until_done(a, "/api/s3/progress", r.id);
  return { seconds: +((performance.now() - t0) / 1000).toFixed(3), perNic: nics };
}

async function page(a) {
  const { launch } = require(config.source + "/tests/support/page_browser/daemon_page.js");
  const browser = await launch({ profile: config.profile });
  const entry = `${a.base}/?token=${a.token}`;
  const drawn = () => !document.querySelector(".boot") && !document.querySelector(".panel-loading");
  const median = (xs) => xs.slice().sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  // The heap is read after a full collection each time, so a sample holds what is still reachable
  // and not what the collector had yet to reach.
  const metrics = async (p) => {
    const cdp = await p.createCDPSession();
    await cdp.send("Performance.enable");
    // The console's records are the inspector's, kept for a DevTools window that never opens.
    await cdp.send("Runtime.discardConsoleEntries");
    await cdp.send("Log.clear");
    await cdp.send("HeapProfiler.collectGarbage");
    const used = (await cdp.send("Runtime.getHeapUsage")).usedSize;
    const { metrics: m } = await cdp.send("Performance.getMetrics");
    await cdp.detach();
    const get = (n) => m.find((x) => x.name === n)?.value ?? 0;
    // The nodes in the document beside Chromium's count of every live node (detached ones kept
    // alive by the script included), and the document's elements by tag and class.
    const census = await p.evaluate(() => {
      let attached = 0;
      const walk = document.createTreeWalker(document, NodeFilter.SHOW_ALL);
      while (walk.nextNode()) attached++;
      const kinds = {};
      for (const e of document.querySelectorAll("*")) {
        const k = e.tagName.toLowerCase() + (e.classList.length ? "." + [...e.classList].join(".") : "");
        kinds[k] = (kinds[k] ?? 0) + 1;
      }
      return { attached, kinds };
    });
    return { heapMiB: +(used / 1048576).toFixed(2), nodes: get("Nodes"), ...census };
  };
  try {
    const ready = [];
    for (let i = 0; i < (config.loads ?? 5); i++) {
      const p = await browser.newPage();
      await p.goto(entry, { waitUntil: "domcontentloaded" });
      await p.waitForFunction(drawn, { polling: 10, timeout: 60000 });
      ready.push(await p.evaluate(() => performance.now()));
      await p.close();
    }
    const p = await browser.newPage();
    const errors = [];
    p.on("pageerror", (e) => errors.push(String(e)));
    await p.goto(entry, { waitUntil: "domcontentloaded" });
    await p.waitForFunction(drawn, { polling: 10, timeout: 60000 });
    // Puppeteer watches the network and the log of every page it opens; this session reads
    // neither, and what those domains record for the inspector would otherwise grow with it.
    await p._client().send("Network.disable");
    await p._client().send("Log.disable");
    const views = await p.evaluate(() => [...document.querySelectorAll("nav a[href^='#/']")].map((x) => x.getAttribute("href")));
    if (views.length < 2) throw new Error("the page shows no views to move through");
    const show = async (h) => {
      await p.evaluate((x) => document.querySelector(`nav a[href='${x}']`).click(), h);
      await p.waitForFunction(drawn, { polling: 20, timeout: 60000 });
    };
    const round = async () => {
      for (const v of views) {
        await show(v);
        await sleep(config.dwellMs ?? 400);
      }
    };
    // Each sample is of the first view, after one whole round has loaded every view's modules and
    // first listings: what a session keeps beyond that is the growth.
    const sample = async () => {
      await show(views[0]);
      await sleep(config.dwellMs ?? 400);
      return metrics(p);
    };
    const loaded = await metrics(p);
    await round();
    const samples = [await sample()];
    const t0 = Date.now();
    const span = (config.minutes ?? 10) * 60000;
    let next = t0 + Math.min(60000, span);
    let turns = 0;
    let hosts = 0;
    while (Date.now() - t0 < span) {
      await round();
      // Now and then a session hosted and ended on the Transfers view with its card's own button
      // (Disconnect, then Dismiss while the ended card stays), as a user would.
      if (turns++ % (config.hostEvery ?? 5) === 0 && config.file) {
        await show(views[0]);
        await host(a, config.file, "");
        // A boolean, not the button: the handle puppeteer gives back for an element keeps that
        // element, and the removed card around it, alive for the rest of the session.
        await p.waitForFunction(() => !!document.querySelector("article.card header button"), { polling: 20, timeout: 60000 });
        for (let clicks = 0; await p.evaluate(() => !!document.querySelector("article.card header button")); clicks++) {
          if (clicks >= 50) throw new Error("the hosted card does not go");
          await p.evaluate(() => document.querySelector("article.card header button").click());
          await sleep(100);
        }
        hosts++;
      }
      if (Date.now() >= next) {
        samples.push(await sample());
        next += 60000;
      }
    }
    if (samples.length < 2) samples.push(await sample());
    await p.close();
    const first = samples[0];
    const last = samples[samples.length - 1];
    const peak = (k) => Math.max(...samples.map((s) => s[k]));
    return {
      seconds: +((Date.now() - t0) / 1000).toFixed(3),
      loaded: { heapMiB: loaded.heapMiB, nodes: loaded.nodes },
      readyMs: Math.round(median(ready)),
      readyAll: ready.map((x) => Math.round(x)),
      heapMiB: samples.map((s) => s.heapMiB),
      nodes: samples.map((s) => s.nodes),
      heapGrowthMiB: +(last.heapMiB - first.heapMiB).toFixed(2),
      nodesGrowth: last.nodes - first.nodes,
      attached: samples.map((s) => s.attached),
      // The kinds of element whose count changed over the session.
      kindsChanged: Object.fromEntries(
        [...new Set([...Object.keys(first.kinds), ...Object.keys(last.kinds)])]
          .filter((k) => (first.kinds[k] ?? 0) !== (last.kinds[k] ?? 0))
          .map((k) => [k, `${first.kinds[k] ?? 0} -> ${last.kinds[k] ?? 0}`]),
      ),
      heapPeakMiB: peak("heapMiB"),
      nodesPeak: peak("nodes"),
      cycles: turns,
      hosts,
      pageErrors: errors.length,
    };
  } finally {
    await browser.close().catch(() => {});
  }
}

(async () => {
  const a = new Daemon(config.a);
  await a.open();
  let b = null;
  if (config.b) {
    b = new Daemon(config.b);
    await b.open();
  }
  const ops = { transfer: () => transfer(a, b), cloud: () => cloud(a), s3: () => s3(a), page: () => page(a) };
  if (!ops[config.op]) fail("unknown op " + config.op);
  const out = await ops[config.op]();
  console.log(JSON.stringify(out));
  process.exit(0);
})().catch((e) => fail(e && e.stack ? e.stack : e));
