"use strict";
// The Cloud view's speed test, share links, portals with their packages, and branding against the
// real hub. The hub's own pages (a share, a portal's uploader) are opened at the hub's address in a
// tab of their own.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { checks, tabWalk } = require(process.env.QUARN_SOURCE + "/webd/page/tests/page_checks.js");
const { newNotice } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");

async function clickText(s, selector, text) {
  await s.page.waitForFunction((sel, x) => [...document.querySelectorAll(sel)].some((b) => b.textContent.trim() === x), {}, selector, text);
  await s.page.evaluate((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.textContent.trim() === x).click(), selector, text);
}
const tab = (s, name) => clickText(s, ".cloud-view .tabs button", name);
const text = (s, selector) => s.page.evaluate((sel) => (document.querySelector(sel)?.innerText ?? "").replace(/\s+/g, " ").trim(), selector);
async function fill(s, label, value) {
  await s.page.evaluate((l, v) => {
    const field = [...document.querySelectorAll(".dialog label.field")].find((f) => f.querySelector("span").textContent === l);
    const input = field.querySelector("input, textarea");
    input.value = v;
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, label, value);
}
// The hub's public page of `url`, at the hub's own address.
async function hubPage(s, config, url) {
  const page = await s.browser.newPage();
  page.setDefaultTimeout(180000);
  const u = new URL(url);
  await page.goto(config.hub + u.pathname, { waitUntil: "domcontentloaded" });
  return page;
}
async function looks(s, out, name) {
  for (const width of [800, 1280])
    for (const scheme of ["light", "dark"]) {
      await s.page.setViewport({ width, height: 900 });
      await s.page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: scheme }]);
      await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const key = `cloud-${name}-${width}-${scheme}`;
      await s.shot(key);
      const faults = (await s.page.evaluate(checks)).faults;
      // The walk starts at the top of the page, not at the control clicked last.
      await s.page.evaluate(() => { document.body.tabIndex = -1; document.body.focus(); document.body.removeAttribute("tabindex"); });
      faults.push(...(await tabWalk(s)));
      out["look " + key] = faults.join("\n");
    }
  await s.page.setViewport({ width: 1280, height: 900 });
  await s.page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "light" }]);
}

run(async (s, config) => {
  const out = {};
  await s.open({});
  await s.page.evaluate(() => { location.hash = "#/cloud"; });
  await s.page.waitForFunction(() => document.querySelector(".cloud-files .windowed"));

  // The speed test: each phase as its event comes, a second run refused, the figures, Forget.
  await tab(s, "Cloud speed test");
  await s.page.evaluate(() => {
    window.__phases = [];
    // "Starting…" stands only until the first phase event, and a page that gets that event before
    // it has drawn the run (a loaded machine) never shows it: the phases are the events' own.
    new MutationObserver(() => {
      const p = document.querySelector(".cst-phase")?.textContent;
      if (p && p !== "Starting…" && window.__phases[window.__phases.length - 1] !== p) window.__phases.push(p);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await clickText(s, ".cloud-speedtest button", "Run");
  await s.page.waitForFunction(() => document.querySelector(".cst-phase"));
  out.secondRun = await newNotice(s, () => clickText(s, ".cloud-speedtest button", "Run"));
  await s.page.waitForFunction(() => document.querySelector(".cst-figures"), { timeout: 600000 });
  out.phases = await s.page.evaluate(() => window.__phases.join("\n"));
  out.figures = await text(s, ".cst-figures");
  await s.page.waitForFunction(() => document.querySelector(".cs-speed"));
  out.stored = await text(s, ".cs-speed");
  await looks(s, out, "speedtest");
  await clickText(s, ".cs-speed button", "Forget");
  await s.page.waitForFunction(() => !document.querySelector(".cs-speed"));

  // A share link from a file's actions: made, listed, its page asking for the password, changed
  // and revoked.
  await tab(s, "Files");
  await s.page.waitForFunction(() => document.querySelector(".cloud-files .windowed .row"));
  await s.page.evaluate(() => [...document.querySelectorAll(".cloud-files .windowed .row")].find((r) => r.querySelector(".name").textContent === "report.pdf").querySelector(".menu > button").click());
  await clickText(s, ".cloud-files .menu-items button", "Share link…");
  await fill(s, "Name shown to the recipient", "Report <i>Q4</i>");
  await fill(s, "Password (optional)", "s3cret pw");
  await fill(s, "Download limit (blank: none)", "3");
  await clickText(s, ".dialog button", "Make the link");
  await s.page.waitForFunction(() => document.querySelector(".dialog .share-url"));
  const shareUrl = await text(s, ".dialog .share-url");
  out.shareLink = await s.page.evaluate(() => { const a = document.querySelector(".dialog .share-url a"); return a ? a.target + " " + a.rel : "no link"; });
  await clickText(s, ".dialog button", "Close");
  await tab(s, "Share links");
  await s.page.waitForFunction(() => document.querySelector(".share-list tbody tr"));
  out.shareRow = await text(s, ".share-list tbody tr");
  await looks(s, out, "shares");
  const sharePage = await hubPage(s, config, shareUrl);
  await sharePage.waitForFunction(() => [...document.querySelectorAll("input[type=password]")].some((i) => i.offsetParent !== null));
  out.sharePagePassword = "asked";
  await sharePage.close();
  await clickText(s, ".share-list button", "Change…");
  await fill(s, "Name shown to the recipient", "Report 2");
  await fill(s, "Download limit (0: none, blank: unchanged)", "0");
  await clickText(s, ".dialog button", "Save");
  await s.page.waitForFunction(() => /Report 2/.test(document.querySelector(".share-list tbody tr")?.innerText ?? ""));
  out.shareEdited = await text(s, ".share-list tbody tr");
  await clickText(s, ".share-list button", "Revoke…");
  out.revokeText = await text(s, ".dialog .ask-text");
  await clickText(s, ".dialog button", "Revoke");
  await s.page.waitForFunction(() => document.querySelector(".share-list tr.revoked"));
  out.shareRevoked = await text(s, ".share-list tbody tr");

  // A portal: made, switched off and on, duplicated (the copy's address shown) and the copy deleted.
  await tab(s, "Request files");
  await clickText(s, ".portals button", "New portal…");
  await fill(s, "Name", "Inbox <b>");
  await fill(s, "Cloud folder the packages go into", "inbox");
  await clickText(s, ".dialog button", "Make the portal");
  await s.page.waitForFunction(() => document.querySelector(".portal-list .portal"));
  out.portalMade = await text(s, ".portal-list .portal .portal-head");
  await clickText(s, ".portal-list button", "Switch off");
  await s.page.waitForFunction(() => document.querySelector(".portal-list .portal-closed"));
  out.portalOff = await text(s, ".portal-list .portal .portal-head");
  await clickText(s, ".portal-list button", "Switch on");
  await s.page.waitForFunction(() => document.querySelector(".portal-list .portal-open"));
  out.portalOn = await text(s, ".portal-list .portal .portal-head");
  const portalUrl = await text(s, ".portal-list .portal .portal-url");
  await clickText(s, ".portal-list button", "Duplicate");
  await s.page.waitForFunction(() => document.querySelector(".dialog .share-url"));
  out.copyUrlShown = String((await text(s, ".dialog .share-url")).startsWith("https://"));
  await clickText(s, ".dialog button", "Close");
  await s.page.waitForFunction(() => document.querySelectorAll(".portal-list .portal").length === 2);

  // A package sent through the hub's uploader page: in the feed and in the portal's own list,
  // opened in Files, then deleted with its folder.
  await s.handshake("package-file");
  const uploader = await hubPage(s, config, portalUrl);
  await uploader.waitForSelector("#pick-files", { hidden: true });
  await (await uploader.$("#pick-files")).uploadFile(config.packageFile);
  await uploader.type("#name", "Erin <script>");
  await uploader.click("#send");
  await uploader.waitForSelector("#done", { visible: true });
  await uploader.close();
  await clickText(s, ".packages button", "Refresh");
  await s.page.waitForFunction(() => document.querySelector(".package-list .package"));
  out.feed = await text(s, ".packages .package-list .package");
  // The hub counts the package in its portal's figures, and the portal row reads them again.
  const figures = (u, settled) => {
    const row = [...document.querySelectorAll(".portal-list .portal")].find((p) => p.querySelector(".portal-url").innerText.trim() === u);
    const got = /\d+ packages?, [^·]*/.exec(row?.querySelector(".muted.small")?.innerText ?? "")?.[0].trim() ?? "";
    return settled ? "unchanged: " + got : got && !got.startsWith("0 ") && got;
  };
  out.portalFigures = await s.page
    .waitForFunction(figures, { timeout: 30000 }, portalUrl, false)
    .then((h) => h.jsonValue(), () => s.page.evaluate(figures, portalUrl, true));
  out.feedCursors = s.requests.filter((r) => r.url.includes("/api/cloud/portals/packages?since=")).map((r) => new URL(r.url).searchParams.get("since")).join(",");
  const inRow = (url, label) => s.page.evaluate((u, l, same) => [...document.querySelectorAll(".portal-list .portal")]
    .find((p) => (p.querySelector(".portal-url").innerText.trim() === u) === same)
    .querySelectorAll("button").forEach((b) => b.textContent.trim() === l && b.click()), url, label, true);
  await inRow(portalUrl, "Packages");
  await s.page.waitForFunction(() => document.querySelector(".portal-package-list .package"));
  out.portalPackages = await text(s, ".portal-package-list .package .package-head");
  await looks(s, out, "portals");
  await clickText(s, ".packages .package button", "Open in Files");
  await s.page.waitForFunction(() => document.querySelector(".cloud-files .windowed .row"));
  out.openedFolder = await text(s, ".cloud-files .crumbs");
  out.openedFiles = await text(s, ".cloud-files .windowed");
  await tab(s, "Request files");
  await s.page.waitForFunction(() => document.querySelector(".packages .package"));
  await clickText(s, ".packages .package button", "Delete…");
  out.packageDeleteText = await text(s, ".dialog .ask-text");
  await clickText(s, ".dialog button", "Delete");
  await s.page.waitForFunction(() => !document.querySelector(".packages .package"));
  out.packageDeletes = s.requests.filter((r) => r.url.endsWith("/api/cloud/portals/package-delete")).map((r) => r.body).join("\n");
  await s.page.evaluate((u) => [...document.querySelectorAll(".portal-list .portal")]
    .find((p) => p.querySelector(".portal-url").innerText.trim() !== u).querySelector("button.danger").click(), portalUrl);
  out.portalDeleteText = await text(s, ".dialog .ask-text");
  await clickText(s, ".dialog button", "Delete");
  // A deleted portal stays on the list, closed, as revoked.
  await s.page.waitForFunction(() => document.querySelector(".portal-list .portal-closed"));
  out.portalsAfterDelete = await s.page.evaluate(() => [...document.querySelectorAll(".portal-list .portal")].map((p) =>
    p.querySelector(".portal-head").innerText.replace(/\s+/g, " ") + " [" + [...p.querySelectorAll(".row-actions button")].map((b) => b.textContent).join("|") + "]").join("\n"));

  // Branding on Premium: name and logo, a new version after a change, removed; a GIF and a logo
  // over 512 KB refused in the page.
  await tab(s, "Branding");
  await s.page.waitForFunction(() => document.querySelector(".brand-name input"));
  await s.page.type(".brand-name input", "Acme <b>");
  await clickText(s, ".branding button", "Save the name");
  await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/cloud/branding"));
  const logo = async (file) => (await s.page.$(".brand-logo input[type=file]")).uploadFile(file);
  await logo(config.logoA);
  await s.page.waitForFunction(() => document.querySelector(".brand-logo img.logo")?.naturalWidth > 0);
  const first = await s.page.evaluate(() => document.querySelector(".brand-logo img.logo").getAttribute("src"));
  await logo(config.logoB);
  await s.page.waitForFunction((f) => { const i = document.querySelector(".brand-logo img.logo"); return i && i.getAttribute("src") !== f && i.naturalWidth > 0; }, {}, first);
  const second = await s.page.evaluate(() => document.querySelector(".brand-logo img.logo").getAttribute("src"));
  out.logoVersions = `${first} ${second}`;
  out.logoWidth = String(await s.page.evaluate(() => document.querySelector(".brand-logo img.logo").naturalWidth));
  await looks(s, out, "branding");
  const posts = () => s.requests.filter((r) => r.url.endsWith("/api/cloud/branding/logo") && r.method === "POST").length;
  const before = posts();
  out.gif = await newNotice(s, () => logo(config.gif));
  out.big = await newNotice(s, () => logo(config.bigPng));
  out.refusedPosts = String(posts() - before);
  await clickText(s, ".branding button", "Remove the logo");
  await s.page.waitForFunction(() => !document.querySelector(".brand-logo img.logo"));
  out.afterRemove = await text(s, ".brand-logo");
  out.faults = (await s.faults(config.csrf)).join("\n");

  // The Free account sees the plan message and no editor.
  await s.handshake("free");
  await s.page.close();
  await s.open({});
  await s.page.evaluate(() => { location.hash = "#/cloud"; });
  await s.page.waitForFunction(() => document.querySelector(".cloud-view .tabs"));
  await tab(s, "Branding");
  await s.page.waitForFunction(() => document.querySelector(".plan-message"));
  out.free = await text(s, ".branding");
  out.freeFaults = (await s.faults(config.csrf)).join("\n");
  return out;
});
