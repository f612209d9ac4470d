"use strict";
// The Storage view against the daemon and s3rver, one flow per run (config.flow): a connection
// made from its preset, tested with a wrong key and then saved and connected, with its secret kept
// out of every answer, the DOM, the console and the browser's storage; a missing bucket created;
// a held connect cancelled; the object browser's folder, rename, delete, upload and download, the
// listing following each rename and delete; and the look at two widths in light and dark.
const fs = require("fs");
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { willPick, bodies, rows, clickText, typeInto, waitRows, rowButton, connectRow, settle, finals, newFolderEntered } = require(
  process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js",
);
const { checks, tabWalk } = require(process.env.QUARN_SOURCE + "/webd/page/tests/page_checks.js");

const noticeTexts = (s) => s.page.evaluate(() => [...document.querySelectorAll(".notice-text")].map((n) => n.textContent).join("\n"));

async function openStorage(s, options = {}) {
  await s.open(options);
  await s.page.evaluate(() => { location.hash = "#/storage"; });
  await s.page.waitForFunction(() => document.querySelector(".s3-connections"));
}

// Everything the page holds and said, to look for the secret in.
async function everywhere(s, answers, logs) {
  const page = await s.page.evaluate(async () => {
    const stores = JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });
    const dbs = indexedDB.databases ? JSON.stringify(await indexedDB.databases()) : "";
    const values = [...document.querySelectorAll("input, textarea")].map((i) => i.value).join("\n");
    return document.documentElement.outerHTML + "\n" + values + "\n" + stores + "\n" + dbs;
  });
  const sent = s.requests.filter((r) => !r.url.endsWith("/api/s3/save") && !r.url.endsWith("/api/s3/test")).map((r) => r.url + r.body).join("\n");
  return [page, answers.join("\n"), logs.join("\n"), sent].join("\n");
}

// The rows drawn from the first listing the page reads after `act`.
async function listedAfter(s, act) {
  const listed = s.page.waitForResponse((r) => r.url().endsWith("/api/s3/list"));
  await act();
  await (await listed).text();
  await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return (await rows(s)).join("|");
}

const FLOWS = {
  async connections(s, config) {
    const out = {};
    const answers = [];
    const logs = [];
    s.page = null;
    await openStorage(s);
    s.page.on("console", (m) => logs.push(m.text()));
    s.page.on("response", async (r) => { try { answers.push(await r.text()); } catch { /* a redirect or stream */ } });
    await clickText(s, ".s3-connections button", "+ New integration");
    await s.page.waitForSelector(".s3-editor select");
    // A template goes into an empty endpoint, never over a typed one.
    await s.page.select(".s3-editor select", "storj");
    out.template = await s.page.$eval(".s3-editor input[name=s3-endpoint]", (i) => i.value);
    await typeInto(s, ".s3-editor input[name=s3-endpoint]", config.endpoint);
    await s.page.select(".s3-editor select", "wasabi");
    await s.page.select(".s3-editor select", "minio");
    out.kept = await s.page.$eval(".s3-editor input[name=s3-endpoint]", (i) => i.value);
    out.regionShown = String(!!(await s.page.$(".s3-editor input[name=s3-region]")));
    out.secretType = await s.page.$eval(".s3-editor input[name=s3-secret]", (i) => i.type + " " + i.autocomplete);
    await typeInto(s, ".s3-editor input[name=s3-name]", config.name);
    await typeInto(s, ".s3-editor input[name=s3-bucket]", config.bucket);
    await typeInto(s, ".s3-editor input[name=s3-accessKey]", "WRONGKEY");
    await typeInto(s, ".s3-editor input[name=s3-secret]", config.secret);
    await s.page.evaluate(() => {
      for (const l of document.querySelectorAll(".s3-editor label.check")) if (/HTTP|Path/.test(l.textContent)) { const i = l.querySelector("input"); if (!i.checked) i.click(); }
    });
    await clickText(s, ".s3-editor button", "Test");
    await s.page.waitForFunction(() => document.querySelector(".s3-editor .test-error"));
    out.wrongKey = await s.page.$eval(".s3-editor .test-error", (e) => e.textContent);
    await typeInto(s, ".s3-editor input[name=s3-accessKey]", config.accessKey);
    await clickText(s, ".s3-editor button", "Test");
    await s.page.waitForFunction(() => document.querySelector(".s3-editor .test-ok"));
    await clickText(s, ".s3-editor button", "Save");
    await s.page.waitForFunction(() => !document.querySelector(".s3-editor"));
    await connectRow(s, config.name);
    await s.page.waitForFunction(() => document.querySelector(".s3-profile.connected") && document.querySelector(".s3-files"));
    out.connectedName = await s.page.$eval(".s3-profile.connected .name", (e) => e.textContent);
    out.heading = await s.page.$eval(".s3-files h2", (e) => e.textContent);
    out.images = String(await s.page.evaluate(() => document.querySelectorAll(".storage-view img").length));
    // Edit shows the secret field empty; the stored one is kept by leaving it so.
    await s.page.evaluate(() => [...document.querySelectorAll(".s3-profile button")].find((b) => b.textContent.trim() === "Edit…").click());
    await s.page.waitForSelector(".s3-editor input[name=s3-secret]");
    out.editSecret = await s.page.$eval(".s3-editor input[name=s3-secret]", (i) => i.value);
    await clickText(s, ".s3-editor button", "Cancel");
    await sleep(200);
    const all = await everywhere(s, answers, logs);
    out.secretSeen = String(all.includes(config.secret));
    out.saveBodies = String(bodies(s, "/api/s3/save").length);
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  async missing(s, config) {
    const out = {};
    await openStorage(s);
    await connectRow(s, "fresh");
    await s.page.waitForFunction(() => document.querySelector(".s3-state.failed"));
    out.connectError = await s.page.$eval(".s3-state.failed .error-text", (e) => e.textContent);
    await clickText(s, ".s3-state button", `Create “${config.missingBucket}”`);
    await s.page.waitForFunction(() => document.querySelector(".s3-profile.connected") && document.querySelector(".s3-files"));
    out.created = bodies(s, "/api/s3/create-bucket").join(" ");
    // A connect the endpoint holds shows its progress until Cancel ends it.
    await connectRow(s, "held");
    await s.page.waitForFunction(() => document.querySelector(".s3-state.connecting"));
    out.connecting = await s.page.$eval(".s3-state.connecting span", (e) => e.textContent);
    await clickText(s, ".s3-state.connecting button", "Cancel");
    await s.page.waitForFunction(() => !document.querySelector(".s3-state.connecting") && !document.querySelector(".s3-profile.connected"));
    const state = await s.page.evaluate(async () => (await fetch("/api/s3/state")).json());
    out.after = JSON.stringify(state);
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  async browse(s, config) {
    const out = {};
    await openStorage(s);
    await connectRow(s, "main");
    await s.page.waitForFunction(() => document.querySelector(".s3-files .empty-folder, .s3-files .windowed"));
    // New folder, then a file and a folder uploaded into it through the daemon's chooser.
    await newFolderEntered(s, "docs");
    willPick(config, [config.file]);
    await clickText(s, ".s3-files .row-buttons button", "Upload files…");
    await s.page.waitForFunction(() => document.querySelectorAll(".s3-transfers .ct-row").length >= 1);
    await settle(s);
    await waitRows(s, (n) => n.length >= 1);
    willPick(config, [config.folder]);
    await clickText(s, ".s3-files .row-buttons button", "Upload a folder…");
    await s.page.waitForFunction(() => [...document.querySelectorAll(".s3-transfers .ct-final")].length >= 2);
    await settle(s);
    await waitRows(s, (n) => n.length >= 2);
    out.docs = (await rows(s)).join("|");
    out.uploads = bodies(s, "/api/s3/upload").join(" ");
    out.finals = await finals(s);
    // Rename of the file: full keys, the last segment replaced; unchanged sends nothing.
    await rowButton(s, config.fileName, "Rename");
    await clickText(s, ".dialog button", "Rename");
    await rowButton(s, config.fileName, "Rename");
    await typeInto(s, ".dialog input", "renamed.bin");
    await clickText(s, ".dialog button", "Rename");
    await waitRows(s, (n) => n.includes("renamed.bin"));
    out.afterRename = (await rows(s)).join("|");
    out.renames = bodies(s, "/api/s3/rename").join(" ");
    // A name with a slash is refused before anything is sent.
    await rowButton(s, "renamed.bin", "Rename");
    await typeInto(s, ".dialog input", "a/b");
    await clickText(s, ".dialog button", "Rename");
    await s.page.waitForFunction(() => document.querySelector(".notice-error"));
    out.slash = await noticeTexts(s);
    await clickText(s, ".dialog button", "Cancel");
    out.renameCount = String(bodies(s, "/api/s3/rename").length);
    // Both come down into a picked folder.
    for (const name of ["renamed.bin", config.folderName]) {
      await rowButton(s, name, "Download");
      willPick(config, [config.dest]);
      await clickText(s, ".dialog button", "Choose folder…");
      await s.page.waitForFunction((d) => document.querySelector(".dialog .dest-path")?.textContent === d, {}, config.dest);
      const before = await s.page.evaluate(() => document.querySelectorAll(".s3-transfers .ct-row").length);
      await clickText(s, ".dialog button", "Download");
      await s.page.waitForFunction(() => !document.querySelector(".dialog"));
      // The download's row is in the table before the wait for the end begins.
      await s.page.waitForFunction((n) => document.querySelectorAll(".s3-transfers .ct-row").length > n, {}, before);
      await settle(s);
    }
    out.downloads = bodies(s, "/api/s3/download").join(" ");
    out.after = await finals(s);
    out.due = JSON.stringify(await s.page.evaluate(async () => (await import("/ui/storage_api.js")).storagePollState()));
    await s.handshake("downloaded");
    // The folder goes after its question, with everything below it.
    await rowButton(s, config.folderName, "Delete");
    await s.page.waitForSelector(".dialog");
    out.question = await s.page.$eval(".dialog h2", (e) => e.textContent);
    await clickText(s, ".dialog button", "Delete");
    await waitRows(s, (n) => !n.some((x) => x.startsWith("<img")));
    out.removes = bodies(s, "/api/s3/rm").join(" ");
    out.left = (await rows(s)).join("|");
    // A name that means something in a URL, then the file deleted: the listing read after each
    // answer is the one drawn.
    await rowButton(s, "renamed.bin", "Rename");
    await typeInto(s, ".dialog input", config.oddName);
    out.oddRows = await listedAfter(s, () => clickText(s, ".dialog button", "Rename"));
    await rowButton(s, config.oddName, "Delete");
    await s.page.waitForSelector(".dialog");
    out.goneRows = await listedAfter(s, () => clickText(s, ".dialog button", "Delete"));
    out.emptyShown = String(!!(await s.page.$(".s3-files .empty-folder")));
    out.images = String(await s.page.evaluate(() => document.querySelectorAll(".storage-view img, .notices img").length));
    // Autotune's figure lands in the parallelism field.
    await clickText(s, ".s3-settings button", "Autotune");
    await s.page.waitForFunction(() => document.querySelector(".s3-settings .s3-probe"), { timeout: 200000 });
    out.tuned = await s.page.$eval(".s3-parallel input", (i) => i.value);
    out.tunedText = await s.page.$eval(".s3-settings .s3-probe", (e) => e.textContent);
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  async drive(s, config) {
    const out = {};
    await openStorage(s, { fakeTimers: true });
    let authUrl = null;
    s.page.on("response", async (r) => {
      if (r.url().endsWith("/api/s3/gdrive-start")) authUrl = JSON.parse(await r.text()).authUrl;
    });
    await clickText(s, ".s3-connections button", "+ New integration");
    await s.page.waitForSelector(".s3-editor select");
    await s.page.select(".s3-editor select", "google-drive");
    await typeInto(s, ".s3-editor input[name=s3-name]", config.name);
    // The consent tab is the test's to answer: the page's opening of it is only recorded.
    await s.page.evaluate(() => { window.__opened = []; window.open = (u) => { window.__opened.push(String(u)); return null; }; });
    await clickText(s, ".s3-editor .drive-signin button", "Sign in with Google");
    await s.page.waitForFunction(() => document.querySelector(".drive-signin [role=status]"));
    while (!authUrl) await sleep(20);
    const u = new URL(authUrl);
    fs.writeFileSync(config.sync + "/consent.json", JSON.stringify({ challenge: u.searchParams.get("code_challenge"), redirect: u.searchParams.get("redirect_uri") }));
    // One poll while the sign-in still runs.
    await s.page.waitForFunction(() => window.__timers.pending().includes(1000));
    await s.fireTimers();
    await s.waitRequest((r) => r.url.endsWith("/api/s3/gdrive-status"));
    await s.page.waitForFunction(() => window.__timers.pending().includes(1000));
    out.runningSeen = String(!!(await s.page.$(".drive-signin [role=status]")));
    out.opened = String((await s.page.evaluate(() => window.__opened)).join(" ") === authUrl);
    await s.handshake("started");
    const code = fs.readFileSync(config.sync + "/code", "utf8");
    const back = new URL(u.searchParams.get("redirect_uri"));
    back.searchParams.set("code", code);
    back.searchParams.set("state", u.searchParams.get("state"));
    await fetch(back.href).then((r) => r.text());
    // Polled until the daemon says it no longer runs; then nothing more is asked.
    const deadline = Date.now() + 60000;
    while (!(await s.page.$(".drive-email"))) {
      if (Date.now() > deadline) throw new Error("the e-mail never showed");
      await s.fireTimers();
      await sleep(50);
    }
    out.email = await s.page.$eval(".drive-email", (e) => e.textContent);
    out.heldAfter = String((await s.pendingTimers()).includes(1000));
    await clickText(s, ".s3-editor button", "Save");
    await s.page.waitForFunction(() => !document.querySelector(".s3-editor") || document.querySelector(".notice-error"));
    if (await s.page.$(".notice-error")) throw new Error("saving failed: " + (await noticeTexts(s)));
    await s.page.waitForFunction((n) => [...document.querySelectorAll(".s3-profile .name")].some((e) => e.textContent === n), {}, config.name);
    out.saved = await s.page.evaluate((n) => {
      const row = [...document.querySelectorAll(".s3-profile")].find((r) => r.querySelector(".name").textContent === n);
      return row.querySelector(".name").textContent + "|" + row.querySelector(".muted").textContent;
    }, config.name);
    await connectRow(s, config.name);
    await waitRows(s, (n) => n.length >= 1);
    out.rows = (await rows(s)).join("|");
    out.images = String(await s.page.evaluate(() => document.querySelectorAll(".storage-view img").length));
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  async transfers(s, config) {
    const out = {};
    const offered = [
      { index: 1, ip: "127.0.0.1", name: "lo-a", reachable: true, virtual: false },
      { index: 2, ip: "127.0.0.2", name: "lo-b", reachable: true, virtual: false },
    ];
    await openStorage(s, { answers: { "/api/interfaces": { body: JSON.stringify({ interfaces: offered }), method: "GET" } } });
    // Bonded: the addresses show and both go with the upload.
    await connectRow(s, "main");
    await s.page.waitForFunction(() => document.querySelector(".s3-files .empty-folder, .s3-files .windowed"));
    await s.page.waitForFunction(() => document.querySelectorAll(".s3-settings .ifaces input").length === 2);
    willPick(config, [config.file]);
    await clickText(s, ".s3-files .row-buttons button", "Upload files…");
    await s.page.waitForFunction(() => document.querySelector(".s3-transfers .ct-final"));
    await settle(s);
    out.bonded = bodies(s, "/api/s3/upload").join(" ");
    out.perNic = await s.page.evaluate(() => [...document.querySelectorAll(".per-nic tbody tr td:first-child")].map((e) => e.textContent).sort().join(" "));
    // Held uploads: one cancelled on its own, the other by Cancel all; the table is read no more.
    await connectRow(s, "slow");
    await s.page.waitForFunction(() => document.querySelector(".s3-profile.connected .name")?.textContent === "slow");
    for (let i = 0; i < 2; i++) {
      willPick(config, [config.file]);
      await clickText(s, ".s3-files .row-buttons button", "Upload files…");
      await s.page.waitForFunction((n) => document.querySelectorAll(".s3-transfers .ct-row .ct-head button").length === n, {}, i + 1);
    }
    const ids = await s.page.evaluate(() => [...document.querySelectorAll(".s3-transfers .ct-row")].filter((r) => r.querySelector(".ct-head button")).map((r) => r.dataset.id));
    await s.page.evaluate((id) => document.querySelector(`.s3-transfers .ct-row[data-id="${id}"] .ct-head button`).click(), ids[0]);
    await s.page.waitForFunction((id) => document.querySelector(`.s3-transfers .ct-row[data-id="${id}"] .ct-final`)?.textContent === "Cancelled", {}, ids[0]);
    out.stillRunning = String(await s.page.evaluate((id) => !!document.querySelector(`.s3-transfers .ct-row[data-id="${id}"] .ct-head button`), ids[1]));
    await clickText(s, ".s3-transfers .section-head button", "Cancel all");
    await s.page.waitForFunction((id) => document.querySelector(`.s3-transfers .ct-row[data-id="${id}"] .ct-final`)?.textContent === "Cancelled", {}, ids[1]);
    await settle(s);
    out.cancels = bodies(s, "/api/s3/cancel").join(" ") + " | " + bodies(s, "/api/s3/cancel-all").join(" ");
    out.ids = ids.join(" ");
    const reads = s.requests.filter((r) => r.url.endsWith("/api/s3/progress")).length;
    await sleep(1000);
    out.readsAfter = String(s.requests.filter((r) => r.url.endsWith("/api/s3/progress")).length - reads);
    out.faults = (await s.faults(config.csrf)).join("\n");
    return out;
  },

  async look(s, config) {
    const out = {};
    for (const width of [800, 1280]) {
      for (const scheme of ["light", "dark"]) {
        for (const panel of ["connections", "editor", "browser", "transfers"]) {
          const key = `storage-${panel}-${width}-${scheme}`;
          await openStorage(s, { width, colorScheme: scheme });
          await s.page.waitForFunction(() => document.querySelector(".s3-profile"));
          if (panel === "editor") {
            await clickText(s, ".s3-connections button", "+ New integration");
            await s.page.waitForSelector(".s3-editor select");
            await s.page.select(".s3-editor select", "minio");
          }
          if (panel === "browser") {
            await s.page.waitForFunction(() => document.querySelector(".s3-files .windowed"));
                  }
          if (panel === "transfers") {
            await s.page.waitForFunction(() => document.querySelector(".s3-files .windowed"));
            await s.page.evaluate(async (markup) => {
              const m = await import("/ui/storage_api.js");
              m.storageTransfers.set({
                list: [
                  { id: "t1", label: "Uploading holiday-photos-2026-archive.tar", active: true, total: 4e9, done: 1.3e9, bytesPerSec: 96e6, etaMs: 28000, uploading: true },
                  { id: "t2", label: "Downloading " + markup + "/", active: false, total: 5e6, done: 5e6, doneMsg: "Saved 3 object(s) from " + markup + "/ → /home/user/Downloads/x" },
                  { id: "t3", label: "Uploading report.pdf", active: false, total: 1e6, done: 2e5, error: "put : 403: AccessDenied: " + markup },
                  { id: "t4", label: "Uploading notes.txt", active: false, cancelled: true, total: 100, done: 0 },
                ],
                perNic: [{ ip: "192.168.1.20", bytes: 8e8, bps: 6e7 }, { ip: "10.0.0.7", bytes: 5e8, bps: 3.6e7 }],
              });
            }, "<img src=x onerror=alert(1)>");
          }
          await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          await s.shot(key);
          if (panel === "transfers") out[key + "-images"] = String(await s.page.evaluate(() => document.querySelectorAll("main img").length));
          const c = await s.page.evaluate(checks);
          const faults = c.faults;
          if (panel !== "editor") faults.push(...(await tabWalk(s)));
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
