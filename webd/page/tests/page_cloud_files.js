"use strict";
// The Cloud view's files and transfers against the real hub: listing and the folder operations
// (move with its "Replace?" round), uploads chosen on the desktop with their confirmation, and
// downloads into a picked folder with their modes. The page's timers of 500 ms and more are fake,
// so the test sees the progress polling run while a transfer does and stop once none does.
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const { clickText } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js");
const { cloudRows: rows, waitCloudRows: waitRows, rowAction, nameInDialog, into, toTop: top } = require(
  process.env.QUARN_SOURCE + "/tests/support/page_browser/cloud_steps.js");

const bodies = (s, route) => s.requests.filter((r) => r.method === "POST" && r.url.endsWith(route)).map((r) => r.body);
// Fires the page's timers until no cloud transfer runs; gives the delays pending while one ran.
async function settle(s) {
  const seen = new Set();
  const deadline = Date.now() + 240000;
  for (;;) {
    const running = await s.page.evaluate(async () => {
      const m = await import("/ui/cloud_transfers.js");
      return m.pollState().reading || m.cloudTransfers.get().list.some((e) => e.active);
    });
    if (!running) break;
    for (const d of await s.pendingTimers()) seen.add(d);
    if (Date.now() > deadline) throw new Error("transfers never ended");
    await s.fireTimers();
    await sleep(50);
  }
  return [...seen].sort().join(",");
}
const finals = (s) => s.page.evaluate(() => [...document.querySelectorAll(".ct-row")].map((r) =>
  r.querySelector(".ct-head .name").textContent + " | " + (r.querySelector(".ct-percent")?.textContent ?? "") + " | " + (r.querySelector(".ct-final")?.textContent ?? "")).join("\n"));
const noticeTexts = (s) => s.page.evaluate(() => [...document.querySelectorAll(".notice-text")].map((n) => n.textContent).join("\n"));

run(async (s, config) => {
  const out = {};
  await s.open({ fakeTimers: true, fakeFrom: 500 });
  await s.page.evaluate(() => { location.hash = "#/cloud"; });
  await waitRows(s, (n) => n.includes("docs"));
  out.top = (await rows(s)).join("|");
  out.plan = await s.page.evaluate(() => document.querySelector(".cs-plan")?.textContent ?? "");
  await into(s, "docs");
  await waitRows(s, (n) => n.length >= 3);
  out.docs = (await rows(s)).join("|");
  out.images = String(await s.page.evaluate(() => document.querySelectorAll(".cloud-files img").length));

  // New folder, rename, move onto a name that is taken (false, then true after "Replace"), copy.
  await clickText(s, ".cloud-files .row-buttons button", "New folder…");
  await s.page.type(".dialog input", "new one ä");
  await clickText(s, ".dialog button", "Create");
  await waitRows(s, (n) => n.includes("new one ä"));
  // A folder is renamed with everything in it, through the folder move.
  await rowAction(s, "new one ä", "Rename…");
  await nameInDialog(s, "new two ä", "Rename");
  await waitRows(s, (n) => n.includes("new two ä") && !n.includes("new one ä"));
  out.folderRenames = String(bodies(s, "/api/cloud/rename").length);
  await rowAction(s, "a b ä.txt", "Rename…");
  await nameInDialog(s, "renamed ä.txt", "Rename");
  await waitRows(s, (n) => n.includes("renamed ä.txt") && !n.includes("a b ä.txt"));
  await rowAction(s, "report.pdf", "Move…");
  await clickText(s, ".chooser button", "My files");
  await clickText(s, ".chooser-list button", "dest/");
  // "Move here" picks the folder the chooser last drew: wait until it has drawn dest.
  await s.page.waitForFunction(() => document.querySelector(".dialog.chooser [aria-current]")?.textContent === "dest");
  await clickText(s, ".chooser button", "Move here");
  await s.page.waitForFunction(() => document.querySelector(".dialog")?.innerText.includes("Replace?"));
  out.replaceText = await s.page.evaluate(() => document.querySelector(".dialog .ask-text").textContent);
  out.movesBeforeReplace = bodies(s, "/api/cloud/move").join("\n");
  await clickText(s, ".dialog button", "Replace");
  await waitRows(s, (n) => !n.includes("report.pdf"));
  out.moves = bodies(s, "/api/cloud/move").join("\n");
  await rowAction(s, "renamed ä.txt", "Copy…");
  await clickText(s, ".chooser button", "My files");
  await clickText(s, ".chooser button", "Copy here");
  await s.waitRequest((r) => r.url.endsWith("/api/cloud/copy"));
  await rowAction(s, "new two ä", "Delete…");
  out.deleteText = await s.page.evaluate(() => document.querySelector(".dialog .ask-text").textContent);
  await clickText(s, ".dialog button", "Delete");
  await waitRows(s, (n) => !n.includes("new two ä"));
  out.docsAfter = (await rows(s)).join("|");
  await top(s);
  await waitRows(s, (n) => n.includes("renamed ä.txt"));

  // Uploads: a cancelled chooser, two files into a folder holding one of them, a folder.
  await s.handshake("upload-cancel");
  await clickText(s, ".cloud-files .row-buttons button", "Upload files…");
  await s.page.waitForFunction(() => !document.querySelector(".chooser-open"));
  out.afterCancel = String(await s.page.evaluate(() => document.querySelectorAll(".dialog").length)) + " " + bodies(s, "/api/cloud/upload-confirm").length;
  await into(s, "dest");
  await s.handshake("upload-two");
  await clickText(s, ".cloud-files .row-buttons button", "Upload files…");
  await s.page.waitForFunction(() => document.querySelector(".dialog .conflicts"));
  out.conflicts = await s.page.evaluate(() => [...document.querySelectorAll(".dialog .conflicts li")].map((l) => l.textContent).join("\n"));
  await clickText(s, ".dialog button", "Upload and replace");
  await s.page.waitForFunction(() => document.querySelector(".ct-row"));
  out.pollWhileRunning = await settle(s);
  out.pollAfter = (await s.pendingTimers()).filter((d) => d === 500).length + "";
  out.uploads = await finals(s);
  await waitRows(s, (n) => n.includes("new.txt"));
  await s.handshake("upload-folder");
  await clickText(s, ".cloud-files .row-buttons button", "Upload a folder…");
  await s.page.waitForFunction(() => [...document.querySelectorAll(".ct-row .name")].some((n) => /tree/.test(n.textContent)));
  await settle(s);
  out.folderUpload = await finals(s);

  // A second upload while the first one's chooser is open.
  await s.handshake("chooser-held");
  await clickText(s, ".cloud-files .row-buttons button", "Upload files…");
  await s.handshake("chooser-open");
  await clickText(s, ".cloud-files .row-buttons button", "Upload files…");
  await s.waitText("a file dialog is already open");
  out.secondUpload = await noticeTexts(s);
  await s.handshake("chooser-release");
  await s.page.waitForFunction(() => !document.querySelector(".chooser-open"));

  // Into the download folder, which was never chosen in the picker: the daemon's refusal, and no
  // transfer starts.
  const rowsBefore = await s.page.evaluate(() => document.querySelectorAll(".ct-row").length);
  await rowAction(s, "report.pdf", "Download…");
  await s.page.waitForFunction(() => document.querySelector(".dialog .dest-path")?.textContent === "the download folder");
  await clickText(s, ".dialog button", "Download");
  await s.waitText("refusing to save into a folder");
  await s.page.waitForFunction(() => !document.querySelector(".dialog"));
  out.ungranted = (await noticeTexts(s)).split("\n").filter((n) => n.includes("refusing")).join("\n");
  out.ungrantedBody = bodies(s, "/api/cloud/download").join("\n");
  out.ungrantedRows = String((await s.page.evaluate(() => document.querySelectorAll(".ct-row").length)) - rowsBefore);

  // Downloads into a picked folder: a file, its name again (Keep both, Replace, Cancel), a folder
  // and the same folder as a zip.
  await s.handshake("pick-folder");
  const download = async (name, mode, zip) => {
    await rowAction(s, name, "Download…");
    await clickText(s, ".dialog button", "Choose folder…");
    await s.page.waitForFunction(() => /got/.test(document.querySelector(".dialog .dest-path")?.textContent ?? ""));
    if (zip) await s.page.click(".dialog input[type=checkbox]");
    await clickText(s, ".dialog button", "Download");
    if (mode) {
      await s.page.waitForFunction(() => document.querySelector(".dialog")?.innerText.includes("is already in that folder"));
      out["exists " + mode] = await s.page.evaluate(() => document.querySelector(".dialog .ask-text").textContent);
      await clickText(s, ".dialog button", mode);
    }
    await s.page.waitForFunction(() => !document.querySelector(".dialog"));
    await settle(s);
  };
  await download("report.pdf", null, false);
  await download("report.pdf", "Keep both", false);
  await download("report.pdf", "Replace", false);
  const before = bodies(s, "/api/cloud/download").length;
  await download("report.pdf", "Cancel", false);
  out.afterCancelDownload = String(bodies(s, "/api/cloud/download").length - before);
  await top(s);
  await download("big", null, false);
  await download("big", null, true);
  out.downloads = await finals(s);
  out.downloadBodies = bodies(s, "/api/cloud/download").join("\n");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
