"use strict";
// A script of the share page's browser tests, run against the hosted world's TLS front: Chromium
// accepts the front's certificate by the hash of its key (the "pin" of the configuration) and no
// other, and the script runs unchanged. Every response the pages get is written to
// responses.log in the sync folder, for the test to show when the script fails.
const fs = require("fs");
const path = require("path");
const puppeteer = require(process.env.QUARN_PUPPETEER);

const config = JSON.parse(process.argv[2]);
const launch = puppeteer.launch;
puppeteer.launch = async (options = {}) => {
  const browser = await launch.call(puppeteer, {
    ...options, args: [...(options.args || []), "--ignore-certificate-errors-spki-list=" + config.pin] });
  const note = (line) => fs.appendFileSync(path.join(config.sync, "responses.log"), line + "\n");
  browser.on("targetcreated", async (target) => {
    const page = await target.page().catch(() => null);
    if (!page) return;
    page.on("response", (r) => note(r.status() + " " + r.request().method() + " " + r.url()));
    page.on("requestfailed", (r) => note("failed " + r.url() + " " + (r.failure() && r.failure().errorText)));
  });
  return browser;
};

require(path.join(__dirname, "../../../signal-server/tests", path.basename(config.script)));
