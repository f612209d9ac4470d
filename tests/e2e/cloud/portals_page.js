"use strict";
// The uploader page of a portal in the world, opened through the front: the header and footer the
// sender sees (the owner's brand with its logo decoded from the hub), the status panel of a page
// that opens on a refusal, and with `files` a package chosen, filled in and sent to its done panel.
// Chromium accepts the front's certificate by its public key alone (`spki`), so no other origin's
// certificate checks are loosened; `args` are further switches (the lane it speaks to the front).
const puppeteer = require(process.env.QUARN_PUPPETEER);

const config = JSON.parse(process.argv[2]);
const launch = puppeteer.launch.bind(puppeteer);
puppeteer.launch = (options) =>
  launch({ ...options,
           args: [...options.args, "--ignore-certificate-errors-spki-list=" + config.spki, ...(config.args || [])] });

const { run } = require("../../../signal-server/tests/portal_page_driver.js");

run(async (s) => {
  await s.open(config.url);
  const page = s.page;
  // The logo is fetched once the metadata named it; wait for it to load or fail.
  await s.until(() => {
    const logo = document.getElementById("logo");
    return logo.hidden || !logo.hasAttribute("src") || logo.complete;
  });
  const header = () => page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    const shown = (id) => !document.getElementById(id).hidden;
    const logo = document.getElementById("logo");
    return {
      view: ["status", "gate", "form", "progress", "done"].filter(shown).join(","),
      status: text("status-line"),
      mark: String(shown("mark")),
      owner: shown("owner") ? text("owner-name") : "-",
      logo: shown("logo") ? logo.naturalWidth + "x" + logo.naturalHeight : "-",
      foot: text("foot"),
    };
  });
  const out = await header();
  if (!config.files) return out;
  await s.choose("#pick-files", config.files);
  out.count = await s.text("#sum-count");
  for (const [id, value] of Object.entries(config.fields || {}))
    await page.$eval("#" + id, (e, v) => { e.value = v; e.dispatchEvent(new Event("input")); }, value);
  // Pressed as a sender's click does, without depending on where the layout put the button.
  await page.$eval("#send", (b) => b.click());
  await s.until(() => document.getElementById("form").hidden || document.getElementById("form-err").textContent !== "");
  await s.settled();
  out.formErr = await s.text("#form-err");
  out.progErr = await s.text("#prog-err");
  out.doneH = await s.text("#done-h");
  out.doneP = await s.text("#done-p");
  out.rows = await page.$$eval("#rows .st", (rows) => Array.from(new Set(rows.map((r) => r.textContent))).join("|"));
  return out;
});
