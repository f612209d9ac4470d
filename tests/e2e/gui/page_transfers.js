"use strict";
// The daemon's page as the desktop program's peer, one flow per run (config.flow). The C++ test
// drives the window at the named steps and checks the bytes.
// "both": the page (paranoid) hosts a folder on config.code, the window joins it and both confirm
// the code; the page's Disconnect ends it; then the page joins the window's code (handed as the
// file "guiCode") into config.dest, both confirm, and it receives everything.
// "fanout": the page joins the window's fan-out code (handed as "guiCode") beside `quarn recv`
// and receives everything.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const fs = require("fs");
const path = require("path");
const { trace, host, join, until, cardClick, notices, disconnect } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/transfer_steps.js");

const names = (ready) => ready.map((r) => r.split(" · ")[0]).sort().join(" ");
const handed = (config, name) => fs.readFileSync(path.join(config.sync, name), "utf8").trim();

async function receiveAll(s, count) {
  await until(s, "Receiving", (v) => v.onOffer.length === count, "listed");
  await cardClick(s, "Receiving", "Select all");
  await cardClick(s, "Receiving", "Receive selected");
  return until(s, "Receiving", (v) => v.ready.length === count, "received all");
}

// The paranoid level from the settings view (every code is a question), then back.
async function paranoid(p) {
  const isPost = (r) => r.method === "POST" && r.url.endsWith("/api/settings");
  await p.page.evaluate(() => { location.hash = "#/settings"; });
  const level = 'input[name="security_profile"][value="paranoid"]';
  await p.page.waitForSelector(level);
  const n = p.requests.filter(isPost).length;
  await p.page.click(level);
  await p.waitRequest(isPost, n + 1);
  await p.page.evaluate(() => { location.hash = "#/transfers"; });
  await p.waitText("Start sending");
}

// The code the page's dialog asks about, shot as `shot`, then its confirmation.
async function confirmCode(p, shot) {
  await p.page.waitForFunction(() => document.querySelector('[role="dialog"] .sas-code'), { polling: 50, timeout: 180000 });
  const code = await p.page.evaluate(() => document.querySelector('[role="dialog"] .sas-code').textContent);
  trace("asked " + code);
  await p.shot(shot);
  await p.page.click('[role="dialog"] button.primary');
  return code;
}

const flows = {
  async both(s, config, out) {
    await paranoid(s);
    await host(s, config, [config.folder], "folders");
    await until(s, "Sending", (v) => v.state === "Waiting for the receiver" && v.offered.length === config.files, "waited");
    await s.handshake("hosting");
    out.hostCode = await confirmCode(s, "page-hosts-code");
    await s.handshake("received");
    await s.shot("page-hosted");
    await disconnect(s, "Sending");
    await cardClick(s, "Sending", "Dismiss");
    await s.page.waitForFunction(() => !document.querySelector("article.card"), { polling: 50 });

    await s.handshake("gui-hosting");
    await join(s, { ...config, code: handed(config, "guiCode") }, config.dest);
    out.joinCode = await confirmCode(s, "page-joins-code");
    out.ready = names((await receiveAll(s, config.guiFiles)).ready);
    await s.shot("page-joined");
    await s.handshake("gui-received");
    await disconnect(s, "Receiving");
  },

  async fanout(s, config, out) {
    await s.handshake("gui-hosting");
    await join(s, { ...config, code: handed(config, "guiCode") }, config.dest);
    out.ready = names((await receiveAll(s, config.guiFiles)).ready);
    await s.shot("page-fanout-joined");
    await s.handshake("received");
    await disconnect(s, "Receiving");
  },
};

run(async (s, config) => {
  const out = {};
  await s.open();
  await s.waitText("Start sending");
  trace("page up");
  await flows[config.flow](s, config, out);
  out.notices = (await notices(s)).join("\n");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
