"use strict";
// A script of the share page's browser tests, run against the hosted world's TLS front: Chromium
// accepts the front's certificate by the hash of its key (the "pin" of the configuration) and no
// other, and the script runs unchanged.
const path = require("path");
const puppeteer = require(process.env.QUARN_PUPPETEER);

const config = JSON.parse(process.argv[2]);
const launch = puppeteer.launch;
puppeteer.launch = (options = {}) =>
  launch.call(puppeteer, { ...options, args: [...(options.args || []), "--ignore-certificate-errors-spki-list=" + config.pin] });

require(path.join(__dirname, "../../../signal-server/tests", path.basename(config.script)));
