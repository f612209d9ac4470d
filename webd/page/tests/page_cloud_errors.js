"use strict";
// The Cloud view over answers the test writes: each error body shown by its kind with its figures
// in English and German, the signed-out state, a folder of 10,000 entries drawn with as many nodes
// at its end as at its start, and the view's look at two widths in light and dark.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { checks, tabWalk } = require(process.env.QUARN_SOURCE + "/webd/page/tests/page_checks.js");
const { newNotice } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");

const json = (body) => ({ body: JSON.stringify(body) });
const STATUS = {
  ok: true, plan: "free", httpMode: "auto", protocol: "HTTP/2",
  limits: { storageBytes: 10000000, ingressBytes: 0, egressBytes: 5000000 },
  usage: { bytes: 2500000, objects: 3 }, traffic: { month: "2026-12", ingress: 100, egress: 4000000 },
  speedtest: { mb: 8, parallel: 4, singleUp: 1e6, parallelUp: 4e6, singleDown: 2e6, parallelDown: 8e6, protocol: "HTTP/2", quicUp: null, at: 1 },
};
const ENTRIES = Array.from({ length: 10000 }, (_, i) => ({ name: `file-${String(i).padStart(5, "0")}.bin`, isDir: false, size: 1000 + i, modified: 1767000000 }));
ENTRIES.push({ name: "a folder", isDir: true, size: 0, modified: null });
const ANSWERS = {
  // The daemon's account: the page shows the cloud only to the account it says is signed in.
  "/api/auth/whoami": json({ email: "dana@example.test", maxFileSize: 0, picture: null, plan: "free", signedIn: true, subject: "s", user: "dana" }),
  "/api/cloud/status": json(STATUS),
  "/api/cloud/list": json({ ok: true, path: "", entries: ENTRIES }),
  "/api/cloud/mkdir": json({ ok: false, error: "storage quota exceeded", quota: { used: 9000, limit: 10000 } }),
  "/api/cloud/rename": json({ ok: false, error: "monthly ingress limit exceeded", traffic: { kind: "ingress", used: 100, limit: 200 } }),
  "/api/cloud/copy": json({ ok: false, error: "monthly egress limit exceeded", traffic: { kind: "egress", used: 3000, limit: 2000 } }),
  "/api/cloud/move": json({ ok: false, error: "409: destination exists", status: 409, conflict: true }),
  "/api/cloud/rm": json({ ok: false, error: "500: <b>boom</b>", status: 500 }),
};

async function clickText(s, selector, text) {
  await s.page.waitForFunction((sel, x) => [...document.querySelectorAll(sel)].some((b) => b.textContent.trim() === x), {}, selector, text);
  await s.page.evaluate((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.textContent.trim() === x).click(), selector, text);
}
async function rowAction(s, name, item) {
  await s.page.evaluate((n) => [...document.querySelectorAll(".cloud-files .windowed .row")].find((r) => r.querySelector(".name").textContent === n).querySelector(".menu > button").click(), name);
  await s.page.waitForFunction(() => document.querySelector(".cloud-files .menu-items"));
  await s.page.evaluate((x) => [...document.querySelectorAll(".cloud-files .menu-items button")].find((b) => b.textContent.trim().startsWith(x)).click(), item);
}
const nodes = (s) => s.page.evaluate(() => document.querySelector(".cloud-files .windowed").querySelectorAll("*").length);

run(async (s, config) => {
  const out = {};
  const names = { en: ["New folder…", "Create", "Rename", "Copy", "Move", "Delete", "Copy here", "Move here", "Replace"],
    de: ["Neuer Ordner…", "Anlegen", "Umbenennen", "Kopieren", "Verschieben", "Löschen", "Hierher kopieren", "Hierher verschieben", "Ersetzen"] };
  for (const lang of ["en", "de"]) {
    const [newFolder, create, rename, copy, move, del, copyHere, moveHere, replace] = names[lang];
    s.requests = [];
    await s.open({ languages: [lang], answers: ANSWERS });
    await s.page.evaluate(() => { location.hash = "#/cloud"; });
    await s.page.waitForFunction(() => document.querySelectorAll(".cloud-files .windowed .row").length > 5);
    out[lang + " strip"] = await s.page.evaluate(() => document.querySelector(".cloud-status .cs-grid").innerText.replace(/\s+/g, " ").trim());
    out[lang + " quota"] = await newNotice(s, async () => {
      await clickText(s, ".cloud-files .row-buttons button", newFolder);
      await s.page.type(".dialog input", "x");
      await clickText(s, ".dialog button", create);
    });
    out[lang + " traffic up"] = await newNotice(s, async () => {
      await rowAction(s, "file-00000.bin", rename);
      await s.page.type(".dialog input", "y");
      await clickText(s, ".dialog button", rename);
    });
    out[lang + " traffic down"] = await newNotice(s, async () => {
      await rowAction(s, "file-00000.bin", copy);
      await clickText(s, ".chooser button", copyHere);
    });
    out[lang + " conflict"] = await newNotice(s, async () => {
      await rowAction(s, "file-00000.bin", move);
      await clickText(s, ".chooser button", moveHere);
      await clickText(s, ".dialog button", replace);
    });
    out[lang + " plain"] = await newNotice(s, async () => {
      await rowAction(s, "file-00000.bin", del);
      await clickText(s, ".dialog button", del);
    });
    out[lang + " moves"] = s.requests.filter((r) => r.url.endsWith("/api/cloud/move")).map((r) => JSON.parse(r.body).overwrite).join(",");
    if (lang === "en") {
      // Folders first; the DOM stays as small at the end of the list as at its start.
      out.first = await s.page.evaluate(() => document.querySelector(".cloud-files .windowed .row .name").textContent);
      const atTop = await nodes(s);
      await s.page.evaluate(() => { const w = document.querySelector(".cloud-files .windowed"); w.scrollTop = w.scrollHeight; w.dispatchEvent(new Event("scroll")); });
      await s.page.waitForFunction(() => [...document.querySelectorAll(".cloud-files .windowed .row .name")].some((n) => n.textContent === "file-09999.bin"));
      const atEnd = await nodes(s);
      out.nodes = `${atTop} ${atEnd}`;
    }
    out[lang + " faults"] = (await s.faults(config.csrf)).join("\n");
    await s.page.close();
  }

  // Signed out: the sign-in, and no listing asked for.
  s.requests = [];
  await s.open({ answers: { "/api/cloud/status": json({ ok: false, error: "not signed in: not signed in — run `quarn login`", signedOut: true }) } });
  await s.page.evaluate(() => { location.hash = "#/cloud"; });
  await s.waitText("Sign in to use cloud storage");
  out.signedOut = await s.page.evaluate(() => document.querySelector(".cloud-signed-out").innerText.replace(/\s+/g, " ").trim());
  out.signedOutLists = String(s.requests.filter((r) => r.url.includes("/api/cloud/list")).length);
  await s.page.close();

  for (const width of [800, 1280])
    for (const scheme of ["light", "dark"]) {
      const key = `cloud-files-${width}-${scheme}`;
      await s.open({ width, colorScheme: scheme, answers: ANSWERS });
      await s.page.evaluate(() => { location.hash = "#/cloud"; });
      await s.page.waitForFunction(() => document.querySelectorAll(".cloud-files .windowed .row").length > 5);
      await s.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      await s.shot(key);
      const faults = (await s.page.evaluate(checks)).faults;
      faults.push(...(await tabWalk(s)));
      out[key] = faults.join("\n");
      await s.page.close();
    }
  return out;
});
