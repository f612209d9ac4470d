"use strict";
// Sharing from the Cloud view of a signed-in daemon, through the page's controls: a share link
// with a password made from a file's actions and opened from the link the page shows, in a second
// tab on the hub's share page, which asks for the password and then downloads the file; a brand
// name and logo set in Branding; a portal made in Request files, whose uploader page (opened from
// the portal's own address) shows that logo and takes a package, which the page then lists, opens
// in Files, downloads into a picked folder and deletes; then the link is changed and revoked from
// the list, the portal renamed, switched off and duplicated, the copy deleted, and the logo
// removed. The test checks the rows, the store and the bytes at the named steps, and sends the one
// request that no control sends.
const fs = require("fs");
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { bodies, clickText } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js");
const { waitCloudRows, rowAction, cloudTab, cloudSettle, cloudFinals } = require(
  process.env.QUARN_SOURCE + "/tests/support/page_browser/cloud_steps.js",
);

const text = (p, selector) => p.evaluate((sel) => (document.querySelector(sel)?.innerText ?? "").replace(/\s+/g, " ").trim(), selector);
async function fill(s, label, value) {
  await s.page.waitForFunction((l) => [...document.querySelectorAll(".dialog label.field span")].some((x) => x.textContent === l), {}, label);
  await s.page.evaluate((l, v) => {
    const field = [...document.querySelectorAll(".dialog label.field")].find((f) => f.querySelector("span").textContent === l);
    const input = field.querySelector("input, textarea");
    input.value = v;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, label, value);
}
// The browser's downloads go into `dir`; gives the names of those completed, as they complete.
async function downloadsInto(s, dir) {
  const cdp = await s.browser.target().createCDPSession();
  const names = new Map();
  const finished = [];
  cdp.on("Browser.downloadWillBegin", (e) => names.set(e.guid, e.suggestedFilename));
  cdp.on("Browser.downloadProgress", (e) => { if (e.state === "completed") finished.push(names.get(e.guid)); });
  await cdp.send("Browser.setDownloadBehavior", { behavior: "allow", downloadPath: dir, eventsEnabled: true });
  return finished;
}
// Clicks `selector` in the page and gives the tab it opened.
async function tabFrom(s, selector) {
  const opened = new Promise((resolve) => s.browser.once("targetcreated", resolve));
  await s.page.click(selector);
  const page = await (await opened).page();
  page.setDefaultTimeout(180000);
  await page.waitForFunction(() => document.readyState !== "loading");
  return page;
}

run(async (s, config) => {
  const out = {};
  await s.open();
  await s.page.evaluate(() => { location.hash = "#/cloud"; });
  await waitCloudRows(s, (n) => n.includes("report.pdf"));

  // A share link with a password, opened from the made dialog's link.
  await rowAction(s, "report.pdf", "Share link…");
  await fill(s, "Name shown to the recipient", "Quarterly <i>report</i>");
  await fill(s, "Password (optional)", config.password);
  await clickText(s, ".dialog button", "Make the link");
  await s.page.waitForFunction(() => document.querySelector(".dialog .share-url a"));
  out.shareUrl = await text(s.page, ".dialog .share-url");
  const finished = await downloadsInto(s, config.shareDownloads);
  const share = await tabFrom(s, ".dialog .share-url a");
  await share.waitForFunction(() => !document.getElementById("gate").hidden);
  out.gate = await text(share, "#gate-h");
  await share.type("#pass", "not " + config.password);
  await share.click("#unlock");
  await share.waitForFunction(() => document.getElementById("gate-err").textContent !== "");
  out.wrong = await text(share, "#gate-err");
  await share.$eval("#pass", (e) => { e.value = ""; });
  await share.type("#pass", config.password);
  await share.click("#unlock");
  await share.waitForFunction(() => !document.getElementById("content").hidden && document.querySelector("#content a.primary"));
  out.headline = await text(share, "#headline");
  await share.click("#content a.primary");
  const until = Date.now() + 120000;
  while (!finished.length && Date.now() < until) await sleep(50);
  out.shareDownloaded = finished.join("|");
  fs.mkdirSync(config.shots, { recursive: true });
  await share.screenshot({ path: config.shots + "/cloud-share-page.png", fullPage: true });
  await share.close();
  await s.page.bringToFront();
  await clickText(s, ".dialog button", "Close");
  await s.handshake("shared");

  // Branding: the name and a logo.
  await cloudTab(s, "Branding");
  await s.page.waitForFunction(() => document.querySelector(".brand-name input"));
  await s.page.type(".brand-name input", config.brand);
  await clickText(s, ".branding button", "Save the name");
  await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/cloud/branding"));
  await (await s.page.$(".brand-logo input[type=file]")).uploadFile(config.logo);
  await s.page.waitForFunction(() => document.querySelector(".brand-logo img.logo")?.naturalWidth > 0);
  out.pageLogo = String(await s.page.$eval(".brand-logo img.logo", (i) => i.naturalWidth + "x" + i.naturalHeight));
  await s.shot("cloud-branding");

  // A portal, its uploader page opened from its address: the brand on it, a package sent.
  await cloudTab(s, "Request files");
  await clickText(s, ".portals button", "New portal…");
  await fill(s, "Name", "Inbox");
  await fill(s, "Cloud folder the packages go into", "inbox");
  await clickText(s, ".dialog button", "Make the portal");
  await s.page.waitForFunction(() => document.querySelector(".portal-list .portal .portal-url a"));
  out.portalUrl = await text(s.page, ".portal-list .portal .portal-url");
  const uploader = await tabFrom(s, ".portal-list .portal .portal-url a");
  await uploader.waitForFunction(() => {
    const logo = document.getElementById("logo");
    return !document.getElementById("form").hidden && !document.getElementById("owner").hidden && logo.complete && logo.naturalWidth > 0;
  });
  out.uploaderOwner = await text(uploader, "#owner-name");
  out.uploaderLogo = await uploader.$eval("#logo", (i) => i.naturalWidth + "x" + i.naturalHeight);
  await (await uploader.$("#pick-files")).uploadFile(config.packageFile);
  await uploader.type("#name", "Erin");
  await uploader.$eval("#send", (b) => b.click());
  await uploader.waitForFunction(() => !document.getElementById("done").hidden, { timeout: 180000 });
  out.uploaderDone = await text(uploader, "#done-h");
  await uploader.screenshot({ path: config.shots + "/cloud-portal-uploader.png", fullPage: true });
  await uploader.close();
  await s.page.bringToFront();

  // Listed in the feed, opened in Files and downloaded from there.
  await clickText(s, ".packages button", "Refresh");
  await s.page.waitForFunction(() => document.querySelector(".package-list .package"));
  out.feed = await text(s.page, ".packages .package-list .package .package-head");
  await s.shot("cloud-packages");
  await s.handshake("package");
  await clickText(s, ".packages .package button", "Open in Files");
  await s.page.waitForFunction(() => document.querySelector(".cloud-files .windowed .row"), { timeout: 60000 })
    .catch(async () => { throw new Error("nothing listed: " + (await text(s.page, ".cloud-view"))); });
  await s.page.waitForFunction((n) => [...document.querySelectorAll(".cloud-files .windowed .row .name")].some((e) => e.textContent === n), { timeout: 20000 }, config.packageName)
    .catch(async () => { throw new Error("not listed: " + (await text(s.page, ".cloud-files"))); });
  out.opened = await text(s.page, ".cloud-files .crumbs");
  await rowAction(s, config.packageName, "Download…");
  await clickText(s, ".dialog button", "Choose folder…");
  await s.page.waitForFunction((d) => document.querySelector(".dialog .dest-path")?.textContent === d, {}, config.dest);
  await clickText(s, ".dialog button", "Download");
  await s.page.waitForFunction(() => !document.querySelector(".dialog"));
  await cloudSettle(s);
  out.downloads = await cloudFinals(s);
  await s.handshake("package-downloaded");

  // Deleted with its folder.
  await cloudTab(s, "Request files");
  await s.page.waitForFunction(() => document.querySelector(".packages .package"));
  await clickText(s, ".packages .package button", "Delete…");
  out.deleteText = await text(s.page, ".dialog .ask-text");
  await clickText(s, ".dialog button", "Delete");
  await s.page.waitForFunction(() => !document.querySelector(".packages .package"));
  out.packageDeletes = bodies(s, "/api/cloud/portals/package-delete").join("\n");
  await s.shot("cloud-package-deleted");
  await s.handshake("package-deleted");

  // The link changed from the list (a new name, the password dropped), then revoked.
  await cloudTab(s, "Share links");
  await s.page.waitForFunction(() => document.querySelector(".share-list tbody tr"));
  await clickText(s, ".share-list .row-actions button", "Change…");
  await fill(s, "Name shown to the recipient", "Quarterly, revised");
  await s.page.click(".dialog input[type=checkbox]");
  await clickText(s, ".dialog button", "Save");
  await s.page.waitForFunction(() => !document.querySelector(".dialog") && document.querySelector(".share-list .name")?.textContent === "Quarterly, revised");
  await clickText(s, ".share-list .row-actions button", "Revoke…");
  await clickText(s, ".dialog button", "Revoke");
  await s.page.waitForFunction(() => document.querySelector(".share-list tr.revoked"));
  out.shareRow = await text(s.page, ".share-list tbody tr");

  // The portal: its packages listed, renamed, switched off, duplicated, and the copy deleted.
  await cloudTab(s, "Request files");
  await s.page.waitForFunction(() => document.querySelector(".portal-list .portal"));
  out.portalToken = await s.page.$eval(".portal-list .portal", (e) => e.dataset.token);
  const portalButton = (token, label) => clickText(s, `.portal-list .portal[data-token="${token}"] .row-actions button`, label);
  await portalButton(out.portalToken, "Packages");
  await s.page.waitForFunction(() => document.querySelector(".portal-list .portal-packages"));
  await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/cloud/portals/packages"));
  await portalButton(out.portalToken, "Change…");
  await fill(s, "Name", "Inbox, renamed");
  await clickText(s, ".dialog button", "Save");
  await s.page.waitForFunction(() => !document.querySelector(".dialog") && document.querySelector(".portal-list .portal .name")?.textContent === "Inbox, renamed");
  await portalButton(out.portalToken, "Switch off");
  await s.page.waitForFunction((tk) => document.querySelector(`.portal-list .portal[data-token="${tk}"] .badge`)?.textContent === "closed: switched off", {}, out.portalToken);
  await portalButton(out.portalToken, "Duplicate");
  await s.page.waitForFunction(() => document.querySelector(".dialog .share-url"));
  await clickText(s, ".dialog button", "Close");
  await s.page.waitForFunction(() => document.querySelectorAll(".portal-list .portal").length === 2);
  out.copyToken = await s.page.evaluate((tk) => [...document.querySelectorAll(".portal-list .portal")].map((e) => e.dataset.token).find((x) => x !== tk), out.portalToken);
  await portalButton(out.copyToken, "Delete…");
  await clickText(s, ".dialog button", "Delete");
  // A deleted portal is listed as revoked, or not at all.
  await s.page.waitForFunction((tk) => {
    const row = document.querySelector(`.portal-list .portal[data-token="${tk}"]`);
    return !row || row.querySelector(".badge")?.textContent === "closed: revoked";
  }, {}, out.copyToken);
  await s.shot("cloud-portals-changed");

  // The logo taken off again.
  await cloudTab(s, "Branding");
  await clickText(s, ".branding button", "Remove the logo");
  await s.page.waitForFunction(() => document.querySelector(".brand-logo") && !document.querySelector(".brand-logo img.logo"));
  await s.handshake("changed");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
