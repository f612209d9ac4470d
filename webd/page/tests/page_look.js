"use strict";
// Each view at two widths in light and dark: no sideways scrolling, no control cut off or off the
// page, text contrast of at least 4.5:1, and (on the transfer, settings and speed-test views and the
// open sign-in menu) Tab reaching every control in order with a visible focus and a name. The shots go to the artefacts folder.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { checks, tabWalk } = require(process.env.QUARN_SOURCE + "/webd/page/tests/page_checks.js");

const busy = async (s) => {
  await s.call("transfer_state.js", "applyProgress", {
    transferId: "t-host", role: "sender", state: "hosting", fileName: "holiday-photos/IMG_2041.jpg", totalBytes: 4_000_000_000,
    transferBytes: 1_300_000_000, bytesPerSec: 96_000_000, path: "ice", ipv6: true, relayLimited: true, bottleneck: "dest-disk",
    notices: ["1 file was left out: it is larger than the plan allows"], links: [{ name: "eth0", bytesPerSec: 60_000_000 }, { name: "wlan0", bytesPerSec: 36_000_000 }],
  });
  await s.call("transfer_state.js", "applyProgress", {
    transferId: "t-fan", role: "sender", state: "hostingFanout", totalBytes: 0,
    receivers: [{ tag: "a1b2", sas: "1234 5678", relayed: false, frac: 0.42, bytesPerSec: 12_000_000 }, { tag: "c3d4", sas: "8765 4321", relayed: true, frac: 1, bytesPerSec: 0 }],
  });
  await s.call("transfer_state.js", "applyProgress", {
    transferId: "t-recv", role: "receiver", state: "catalog", lan: true, peerCanSpeedtest: true, reconnecting: true, reason: "the link dropped",
    files: Array.from({ length: 40 }, (_, i) => ({ index: i, name: `report-${i}.pdf`, size: 1000 * (i + 1), relPath: `reports/report-${i}.pdf`, hashing: i === 0, hashEtaMs: i === 0 ? 4000 : 0 })),
  });
  await s.call("transfer_state.js", "applyProgress", {
    transferId: "t-old", role: "receiver", state: "error", error: "transfer cancelled by the peer", errorCode: "upgradeRequired",
  });
};

// A receiving card whose every requested file is ready, while the daemon still names the last one.
const settled = async (s) => {
  const files = [{ index: 0, name: "IMG_2041.jpg", size: 3_400_000, relPath: "holiday-photos/IMG_2041.jpg" }, { index: 1, name: "notes.txt", size: 1200 }];
  await s.call("transfer_state.js", "applyProgress", { transferId: "t-done", role: "receiver", state: "catalog", totalBytes: 3_401_200, files });
  await s.call("transfer_state.js", "upsertCard", "t-done", "receiver", { requested: [0, 1], askedHere: true });
  const last = { transferId: "t-done", role: "receiver", state: "downloading", fileName: "notes.txt", totalBytes: 1200, transferBytes: 1200, bytesPerSec: 2_000_000, bottleneck: "network" };
  await s.call("transfer_state.js", "applyProgress", last);
  await s.call("transfer_state.js", "applyProgress", { transferId: "t-done", role: "receiver", state: "fileReady", fileName: "holiday-photos/IMG_2041.jpg", totalBytes: 3_400_000, bytesPerSec: 41_000_000 });
  await s.call("transfer_state.js", "applyProgress", { transferId: "t-done", role: "receiver", state: "fileReady", fileName: "notes.txt", totalBytes: 1200, bytesPerSec: 0 });
  await s.call("transfer_state.js", "applyProgress", last);
};

const VIEWS = [
  { name: "transfers", prepare: async () => {}, tab: true },
  { name: "transfers-busy", prepare: busy, tab: true },
  { name: "transfers-settled", prepare: settled, tab: true },
  { name: "security-code", prepare: async (s) => s.call("sas.js", "askSas", { transferId: "c1", confirmId: "c1", state: "sasConfirm", role: "sending", sas: "4815 1623", peerTag: "@ann", keyChanged: true }) },
  { name: "cloud", prepare: async (s) => s.page.evaluate(() => { location.hash = "#/cloud"; }) },
  { name: "settings", prepare: async (s) => { await s.page.evaluate(() => { location.hash = "#/settings"; }); await s.waitText("Firewall"); await s.page.waitForFunction(() => document.querySelector(".diag-line")); }, tab: true },
  { name: "speedtest", prepare: async (s) => { await s.page.evaluate(() => { location.hash = "#/speedtest"; }); await s.page.waitForFunction(() => document.querySelector(".bench .actions") && document.querySelector(".speedtest .actions")); }, tab: true },
  { name: "sign-in-menu", prepare: async (s) => { await s.page.evaluate(() => document.querySelector(".account .menu > button").click()); await s.page.waitForFunction(() => document.querySelector(".account .menu-items")); }, tab: true },
];

run(async (s, config) => {
  const out = {};
  for (const width of [800, 1280]) {
    for (const scheme of ["light", "dark"]) {
      for (const view of VIEWS) {
        const key = `${view.name}-${width}-${scheme}`;
        await s.open({ width, colorScheme: scheme });
        await s.waitText("Start sending");
        await view.prepare(s);
        await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
        await s.shot(key);
        const c = await s.page.evaluate(checks);
        const faults = c.faults;
        if (view.tab) faults.push(...(await tabWalk(s)));
        faults.push(...(await s.faults(config.csrf)));
        out[key] = faults.join("\n");
        await s.page.close();
      }
    }
  }
  return out;
});
