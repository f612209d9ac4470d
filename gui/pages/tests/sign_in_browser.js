"use strict";
// The user's browser for the desktop program's sign-in: the program opens the provider's address
// through xdg-open, which hands it to the command in BROWSER, a small script of the test's that runs
// this file. Headless Chromium follows the address through the identity provider's own pages (its
// login form as `login`, then its consent form) until the provider sends it back to the program's
// loopback callback, and writes what it saw there as a flat JSON object to `result`.
//   node sign_in_browser.js <url> '{"login": ..., "profile": ..., "result": ...}'
const fs = require("fs");
const puppeteer = require(process.env.QUARN_PUPPETEER);

async function signIn(page, url, config) {
  await page.goto(url);
  // Login, then consent; the redirect back to the program ends the walk.
  for (let step = 0; step < 6; ++step) {
    const at = new URL(page.url());
    if (at.pathname === "/callback") break;
    if (await page.$("input[name=login]")) {
      await page.type("input[name=login]", config.login);
      await page.type("input[name=password]", "any");
    } else if (!(await page.$("button[type=submit]"))) {
      throw new Error("the provider's page has no form: " + page.url());
    }
    await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  }
  const at = new URL(page.url());
  return {
    origin: at.origin,
    path: at.pathname,
    title: await page.title(),
    text: await page.evaluate(() => document.body.innerText),
  };
}

async function main() {
  const url = process.argv[2];
  const config = JSON.parse(process.argv[3]);
  let out;
  try {
    // Chromium refuses to start as root inside its sandbox; a user's session keeps it.
    const root = process.getuid?.() === 0;
    const browser = await puppeteer.launch({
      executablePath: process.env.QUARN_CHROMIUM,
      headless: true,
      userDataDir: config.profile,
      args: [...(root ? ["--no-sandbox"] : []), "--disable-gpu", "--no-first-run", "--disable-background-networking",
             "--disable-component-update", "--disable-sync"],
    });
    try {
      const page = await browser.newPage();
      page.setDefaultTimeout(180000);
      out = await signIn(page, url, config);
    } finally {
      await browser.close().catch(() => {});
    }
  } catch (e) {
    out = { error: String(e && e.stack ? e.stack : e) };
  }
  fs.writeFileSync(config.result + ".tmp", JSON.stringify(out));
  fs.renameSync(config.result + ".tmp", config.result);
}

main();
