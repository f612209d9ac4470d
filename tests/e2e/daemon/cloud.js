"use strict";
// The Cloud view of a signed-in daemon against the hosted world, through the page's controls: a
// move and a copy onto taken names with their "Replace?" round, an upload of two files into a
// folder holding one of them with its conflict round, downloads of a file, a folder and the same
// folder as a zip into a picked folder, a folder made, renamed and deleted, a file renamed, two
// replacing uploads cancelled (one alone, one by Cancel all) while the store answers nothing, and
// the speed test with its phases and the figures the account strip keeps, then forgets. The test checks the
// store, the database and the bytes at the named steps.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { bodies, clickText, willPick } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js");
const { cloudRows, waitCloudRows, rowAction, nameInDialog, into, toTop, cloudTab, cloudSettle, cloudFinals } = require(
  process.env.QUARN_SOURCE + "/tests/support/page_browser/cloud_steps.js",
);

run(async (s, config) => {
  const out = {};
  await s.open();
  await s.page.evaluate(() => { location.hash = "#/cloud"; });
  await waitCloudRows(s, (n) => ["big", "dest", "docs"].every((x) => n.includes(x)));
  out.top = (await cloudRows(s)).join("|");
  out.plan = await s.page.evaluate(() => document.querySelector(".cs-plan")?.textContent ?? "");

  // Move and copy into a folder that holds the same names: asked first, replaced after.
  await into(s, "docs");
  await waitCloudRows(s, (n) => n.includes("report.pdf") && n.includes("notes.txt"));
  const replaced = async (op, name, here) => {
    await rowAction(s, name, op + "…");
    await clickText(s, ".chooser button", "My files");
    await clickText(s, ".chooser-list button", "dest/");
    // "Move here" picks the folder the chooser last drew: wait until it has drawn dest.
    await s.page.waitForFunction(() => document.querySelector(".dialog.chooser [aria-current]")?.textContent === "dest");
    await clickText(s, ".chooser button", here);
    await s.page.waitForFunction(() => document.querySelector(".dialog")?.innerText.includes("Replace?"));
    out[op + "Ask"] = await s.page.evaluate(() => document.querySelector(".dialog .ask-text").textContent);
    // The hub has done it once the daemon answers the second request.
    const route = "/api/cloud/" + op.toLowerCase();
    const answered = s.page.waitForResponse((r) => r.url().endsWith(route) && (r.request().postData() ?? "").includes('"overwrite":true'));
    await clickText(s, ".dialog button", "Replace");
    await answered;
    await s.page.waitForFunction(() => !document.querySelector(".dialog"));
  };
  await replaced("Move", "report.pdf", "Move here");
  await waitCloudRows(s, (n) => !n.includes("report.pdf"));
  await replaced("Copy", "notes.txt", "Copy here");
  out.moves = bodies(s, "/api/cloud/move").join("\n");
  out.copies = bodies(s, "/api/cloud/copy").join("\n");
  out.docs = (await cloudRows(s)).join("|");
  await toTop(s);
  await into(s, "dest");
  await waitCloudRows(s, (n) => n.includes("report.pdf"));
  await s.handshake("moved");

  // Two files up into dest, one of them there already: the conflict round names it alone.
  await clickText(s, ".cloud-files .row-buttons button", "Upload files…");
  await s.page.waitForFunction(() => document.querySelector(".dialog .conflicts"));
  out.conflicts = await s.page.evaluate(() => [...document.querySelectorAll(".dialog .conflicts li")].map((l) => l.textContent).join("\n"));
  await clickText(s, ".dialog button", "Upload and replace");
  await s.page.waitForFunction(() => document.querySelector(".ct-row"));
  await cloudSettle(s);
  await waitCloudRows(s, (n) => n.includes("fresh.bin"));
  out.uploads = await cloudFinals(s);
  out.confirms = bodies(s, "/api/cloud/upload-confirm").join("\n");
  await s.handshake("uploaded");

  // Down into the picked folder: a file, a folder, the folder as a zip.
  const download = async (name, zip) => {
    await rowAction(s, name, "Download…");
    await clickText(s, ".dialog button", "Choose folder…");
    await s.page.waitForFunction((d) => document.querySelector(".dialog .dest-path")?.textContent === d, {}, config.dest);
    if (zip) await s.page.click(".dialog input[type=checkbox]");
    await clickText(s, ".dialog button", "Download");
    await s.page.waitForFunction(() => !document.querySelector(".dialog"));
    await cloudSettle(s);
  };
  await download("report.pdf", false);
  await toTop(s);
  await download("big", false);
  await download("big", true);
  out.downloads = await cloudFinals(s);
  out.downloadBodies = bodies(s, "/api/cloud/download").join("\n");
  await s.shot("cloud-transfers");
  await s.handshake("downloaded");

  // A folder made, renamed and deleted, and a file renamed, from their actions.
  await clickText(s, ".cloud-files .row-buttons button", "New folder…");
  await nameInDialog(s, "drafts", "Create");
  await waitCloudRows(s, (n) => n.includes("drafts"));
  await s.handshake("made");
  await rowAction(s, "drafts", "Rename…");
  await nameInDialog(s, "drafts old", "Rename");
  await waitCloudRows(s, (n) => n.includes("drafts old") && !n.includes("drafts"));
  await s.handshake("folder-renamed");
  await rowAction(s, "drafts old", "Delete…");
  await clickText(s, ".dialog button", "Delete");
  await waitCloudRows(s, (n) => !n.includes("drafts old"));
  await into(s, "dest");
  await rowAction(s, "fresh.bin", "Rename…");
  await nameInDialog(s, "kept.bin", "Rename");
  await waitCloudRows(s, (n) => n.includes("kept.bin") && !n.includes("fresh.bin"));
  out.renamedRows = (await cloudRows(s)).sort().join("|");
  await toTop(s);
  await waitCloudRows(s, (n) => n.includes("big"));
  out.tidied = (await cloudRows(s)).join("|");
  await s.handshake("renamed");

  // Two new versions of files in dest: once asked to replace them, the store answers nothing (the
  // test holds it), and of the two uploads in progress one is cancelled on its own and the other
  // by Cancel all.
  await into(s, "dest");
  await waitCloudRows(s, (n) => n.includes("kept.bin"));
  const before = await s.page.evaluate(() => [...document.querySelectorAll(".ct-row")].map((r) => r.dataset.id));
  willPick(config, config.held);
  await clickText(s, ".cloud-files .row-buttons button", "Upload files…");
  await s.page.waitForFunction(() => document.querySelector(".dialog .conflicts"));
  await s.handshake("asking");
  await clickText(s, ".dialog button", "Upload and replace");
  await s.page.waitForFunction((n) => document.querySelectorAll(".ct-row .ct-head button").length === n, {}, 2);
  const held = await s.page.evaluate((known) => [...document.querySelectorAll(".ct-row")].filter((r) => r.querySelector(".ct-head button") && !known.includes(r.dataset.id)).map((r) => r.dataset.id), before);
  const cancelledRow = (id) => s.page.waitForFunction((x) => document.querySelector(`.ct-row[data-id="${x}"] .ct-final`)?.textContent === "Cancelled", {}, id);
  await s.page.evaluate((id) => document.querySelector(`.ct-row[data-id="${id}"] .ct-head button`).click(), held[0]);
  await cancelledRow(held[0]);
  out.otherRunning = String(await s.page.evaluate((id) => !!document.querySelector(`.ct-row[data-id="${id}"] .ct-head button`), held[1]));
  await clickText(s, ".cloud-transfers .section-head button", "Cancel all");
  await cancelledRow(held[1]);
  await cloudSettle(s);
  out.cancels = bodies(s, "/api/cloud/cancel").join(" ") + " | " + bodies(s, "/api/cloud/cancel-all").join(" ");
  out.heldIds = held.join(" ");
  await s.handshake("cancelled");
  await toTop(s);

  // The speed test: each phase the page shows as its events come, then the figures, which the
  // account strip then shows as the stored ones.
  await cloudTab(s, "Cloud speed test");
  await s.page.evaluate(() => {
    window.__phases = [];
    new MutationObserver(() => {
      const p = document.querySelector(".cst-phase")?.textContent;
      if (p && window.__phases.at(-1) !== p) window.__phases.push(p);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await clickText(s, ".cloud-speedtest button", "Run");
  await s.page.waitForFunction(() => document.querySelector(".cst-figures") || document.querySelector(".notice-text"), { timeout: 300000, polling: 100 });
  out.phases = (await s.page.evaluate(() => window.__phases)).join("|");
  out.figures = await s.page.evaluate(() => document.querySelector(".cst-figures")?.innerText ?? document.querySelector(".notice-text").textContent);
  await s.page.waitForFunction(() => document.querySelector(".cs-speed"), { polling: 100 });
  out.stored = await s.page.$eval(".cs-speed span", (e) => e.textContent);
  await s.shot("cloud-speedtest");
  await s.handshake("speed");
  // Forgotten from the strip: it shows no figures any more.
  await clickText(s, ".cs-speed button", "Forget");
  await s.page.waitForFunction(() => !document.querySelector(".cs-speed"), { polling: 100 });
  await s.handshake("forgotten");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
