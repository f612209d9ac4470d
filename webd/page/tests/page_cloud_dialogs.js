"use strict";
// Every dialog of the Cloud view against the real hub, opened from the keyboard and walked with it:
// the focus starts inside, Tab goes round and stays, Shift+Tab comes back the same way, Escape
// closes it without a request and gives the focus back to the control that opened it (a row's
// Actions button for what its menu opens). Dialogs that follow an answer (a conflict, a link made,
// a name taken) are walked where they come up.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { dialogWalk } = require(process.env.QUARN_SOURCE + "/webd/page/tests/page_checks.js");

const findText = (s, selector, text) =>
  s.page.waitForFunction((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.textContent.trim() === x), {}, selector, text);
// Focuses the control and presses Enter on it, as a keyboard user does; gives the control.
async function press(s, selector, text) {
  const el = (await findText(s, selector, text)).asElement();
  await el.focus();
  await s.page.keyboard.press("Enter");
  return el;
}
// Opens the Actions menu of the file row `name` and picks `item`; gives the menu's button.
async function rowMenu(s, name, item) {
  const toggle = (await s.page.waitForFunction((n) => [...document.querySelectorAll(".cloud-files .windowed .row")]
    .find((r) => r.querySelector(".name")?.textContent === n)?.querySelector(".menu > button"), {}, name)).asElement();
  await toggle.focus();
  await s.page.keyboard.press("Enter");
  await press(s, ".cloud-files .menu-items button", item);
  return toggle;
}
async function dialogShown(s, text) {
  try {
    await s.page.waitForFunction((x) => document.querySelector(".dialog")?.innerText.includes(x), {}, text);
  } catch {
    const seen = await s.page.evaluate(() => `dialog: ${document.querySelector(".dialog")?.innerText ?? "none"}; focus: ${document.activeElement?.outerHTML.slice(0, 80)}; notices: ${[...document.querySelectorAll(".notice-text")].map((n) => n.textContent).join(" | ")}`);
    throw new Error(`no dialog saying "${text}" (${seen})`);
  }
}
// The chooser once its folders are listed.
const chooserListed = (s) => s.page.waitForFunction(() => {
  const c = document.querySelector(".dialog.chooser");
  return c && !/Loading/.test(c.innerText);
});
async function fill(s, label, value) {
  await s.page.evaluate((l, v) => {
    const field = [...document.querySelectorAll(".dialog label.field")].find((f) => f.querySelector("span").textContent === l);
    const input = field.querySelector("input, textarea");
    input.value = v;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, label, value);
}
const tab = (s, name) => press(s, ".cloud-view .tabs button", name);

run(async (s, config) => {
  const out = {};
  try {
    await dialogs(s, config, out);
  } catch (e) {
    // What was walked so far goes with the error.
    out.error = String(e && e.stack ? e.stack : e);
  }
  return out;
});

async function dialogs(s, config, out) {
  const walked = [];
  const walk = async (name, opener) => {
    walked.push(name);
    out["dialog " + name] = (await dialogWalk(s, opener)).join("\n");
  };
  await s.open({});
  await s.page.evaluate(() => { location.hash = "#/cloud"; });
  await s.page.waitForFunction(() => [...document.querySelectorAll(".cloud-files .windowed .row .name")].some((n) => n.textContent === "docs"));

  // At the top: a new folder, and the download of a folder (with its zip choice).
  let opener = await press(s, ".cloud-files .row-buttons button", "New folder…");
  await dialogShown(s, "New folder");
  await walk("new folder", opener);
  opener = await rowMenu(s, "docs", "Download…");
  await dialogShown(s, "As one zip archive");
  await walk("download a folder", opener);

  // In a folder: a file's own dialogs.
  await press(s, ".cloud-files .windowed button.name", "docs");
  await s.page.waitForFunction(() => [...document.querySelectorAll(".cloud-files .windowed .row .name")].some((n) => n.textContent === "report.pdf"));
  opener = await rowMenu(s, "report.pdf", "Download…");
  await dialogShown(s, "Choose folder…");
  await walk("download", opener);
  opener = await rowMenu(s, "report.pdf", "Rename…");
  await dialogShown(s, "Rename");
  await walk("rename", opener);
  opener = await rowMenu(s, "report.pdf", "Delete…");
  await dialogShown(s, "Delete “report.pdf”?");
  await walk("delete", opener);
  for (const op of ["Move", "Copy"]) {
    opener = await rowMenu(s, "report.pdf", op + "…");
    await chooserListed(s);
    await walk(op.toLowerCase(), opener);
  }
  opener = await rowMenu(s, "report.pdf", "Share link…");
  await dialogShown(s, "Make the link");
  await walk("share", opener);

  // What follows an answer: the link made, a move onto a taken name, an upload of a taken name,
  // a download into a folder where the name is taken.
  opener = await rowMenu(s, "report.pdf", "Share link…");
  await dialogShown(s, "Make the link");
  await press(s, ".dialog button", "Make the link");
  await dialogShown(s, "Share link made");
  await s.page.waitForFunction(() => document.querySelector(".dialog .share-url a[href]"));
  await walk("share made", opener);
  opener = await rowMenu(s, "report.pdf", "Move…");
  await chooserListed(s);
  await press(s, ".dialog.chooser button", "My files");
  await s.page.waitForFunction(() => [...document.querySelectorAll(".dialog.chooser .chooser-list button")].some((b) => b.textContent === "dest/"));
  await press(s, ".dialog.chooser .chooser-list button", "dest/");
  await s.page.waitForFunction(() => document.querySelector(".dialog.chooser [aria-current]")?.textContent === "dest");
  await chooserListed(s);
  await press(s, ".dialog.chooser button", "Move here");
  await dialogShown(s, "Replace?");
  await walk("replace", opener);
  out.moves = s.requests.filter((r) => r.url.endsWith("/api/cloud/move")).map((r) => JSON.parse(r.body).overwrite).join(",");

  await s.handshake("upload-taken");
  opener = await press(s, ".cloud-files .row-buttons button", "Upload files…");
  await dialogShown(s, "Replace files in the cloud?");
  await walk("upload confirm", opener);
  out.confirms = String(s.requests.filter((r) => r.url.endsWith("/api/cloud/upload-confirm")).length);

  await s.handshake("pick-folder");
  opener = await rowMenu(s, "report.pdf", "Download…");
  await press(s, ".dialog button", "Choose folder…");
  await s.page.waitForFunction(() => /got/.test(document.querySelector(".dialog .dest-path")?.textContent ?? ""));
  await press(s, ".dialog button", "Download");
  await dialogShown(s, "is already in that folder");
  await walk("download exists", opener);
  out.downloads = String(s.requests.filter((r) => r.url.endsWith("/api/cloud/download")).length);

  // Share links.
  await tab(s, "Share links");
  opener = await press(s, ".share-list button", "Change…");
  await dialogShown(s, "Change the link");
  await walk("share change", opener);
  opener = await press(s, ".share-list button", "Revoke…");
  await dialogShown(s, "Revoke the link?");
  await walk("share revoke", opener);

  // Portals and packages.
  await tab(s, "Request files");
  opener = await press(s, ".portals button", "New portal…");
  await dialogShown(s, "New upload portal");
  await walk("new portal", opener);
  await press(s, ".portals button", "New portal…");
  await dialogShown(s, "New upload portal");
  await fill(s, "Name", "Inbox");
  await fill(s, "Cloud folder the packages go into", "inbox");
  await press(s, ".dialog button", "Make the portal");
  await s.page.waitForFunction(() => !document.querySelector(".dialog") && document.querySelector(".portal-list .portal"));
  opener = await press(s, ".portal-list button", "Change…");
  await dialogShown(s, "Change the portal");
  await walk("portal change", opener);
  opener = await press(s, ".portal-list button", "Delete…");
  await dialogShown(s, "Delete the portal?");
  await walk("portal delete", opener);
  const portalUrl = await s.page.evaluate(() => document.querySelector(".portal-list .portal .portal-url").innerText.trim());
  opener = await press(s, ".portal-list button", "Duplicate");
  await dialogShown(s, "The copy is made");
  await walk("portal copy made", opener);

  const uploader = await s.browser.newPage();
  uploader.setDefaultTimeout(180000);
  await uploader.goto(config.hub + new URL(portalUrl).pathname, { waitUntil: "domcontentloaded" });
  await uploader.waitForSelector("#pick-files", { hidden: true });
  await (await uploader.$("#pick-files")).uploadFile(config.packageFile);
  await uploader.type("#name", "Erin");
  await uploader.click("#send");
  await uploader.waitForSelector("#done", { visible: true });
  await uploader.close();
  // Keys go to the tab in front; a tab left behind another may wait for its next frame for good.
  await s.page.bringToFront();
  await press(s, ".packages button", "Refresh");
  opener = await press(s, ".packages .package button", "Delete…");
  await dialogShown(s, "Delete the package?");
  await walk("package delete", opener);

  out.walked = walked.join("|");
  out.faults = (await s.faults(config.csrf)).join("\n");
}
