"use strict";
// Outside texts that look like markup, in every place of these views that shows one: the account's
// name and plan, interface names, server names, the benchmark's folder and error, the firewall's
// outcome and the daemon's refusals. Each shows literally and makes no element.
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s, config) => {
  const x = config.hostile;
  const json = (v) => ({ body: JSON.stringify(v) });
  const report = { whenMs: 1767268800000, mib: 8, dir: x, disk: { writeBps: 1e8, readBps: 2e8, writeDroop: 0.1 }, hashBps: 3e9, cryptoBps: 2e9, cryptoChachaBps: null, sendCeilingBps: 2e8, recvCeilingBps: 1e8 };
  const rate = { serverName: x, transport: "QUIC", streams: 4, secs: 2, multiconnect: false, pingMs: 3, downBps: 1e7, upBps: 2e7, links: [], whenMs: 1767268800000, myIp: null, myGeo: null, serverGeo: null };
  const answers = {
    "/api/auth/whoami": json({ email: null, maxFileSize: 0, picture: null, plan: x, signedIn: true, subject: "s", user: x }),
    "/api/interfaces": json({ interfaces: [{ index: 1, ip: "10.0.0.1", name: x, reachable: true, virtual: false }, { index: 2, ip: "10.0.0.2", name: "eth1", reachable: true, virtual: false }] }),
    "/api/st/status": json({ stage: "failed", liveBps: 0, serverName: x, pingMs: null, downBps: null, upBps: null, links: [], error: x, knownServers: [{ name: x, url: "https://st.example" }], history: [rate] }),
    "/api/bench/status": json({ running: false, stage: "disk", report, error: x }),
    "/api/firewall": json({ busy: false, checked: true, enabled: true, message: x, rulePresent: false }),
    "/api/firewall/add": { method: "POST", status: 409, body: x, contentType: "text/plain; charset=utf-8" },
    "/api/bench/start": { method: "POST", status: 409, body: x, contentType: "text/plain; charset=utf-8" },
  };
  await s.open({ answers });
  const literal = [];
  // Whether the text of `selector`'s elements holds the outside text literally.
  const has = async (where, selector) =>
    literal.push(where + "=" + (await s.page.evaluate((sel, t) => [...document.querySelectorAll(sel)].some((e) => e.textContent.includes(t)), selector, x)));
  await s.page.waitForFunction(() => /Sign out/.test(document.querySelector(".account")?.innerText ?? ""));
  await has("user", ".account .who .name");
  await has("plan", ".account .who .plan");
  await s.page.evaluate(() => { location.hash = "#/settings"; });
  await s.waitText("Firewall");
  await s.page.evaluate(() => document.querySelector(".settings input[name=multiconnect]").click());
  await s.page.waitForFunction(() => document.querySelectorAll(".ifaces input").length === 2);
  await s.page.evaluate(() => [...document.querySelectorAll(".firewall button")].find((b) => b.innerText === "Add rule").click());
  await s.page.waitForFunction(() => document.querySelectorAll(".notice-error").length === 1);
  await has("interface", ".ifaces .name");
  await has("firewall", ".fw-message");
  await s.page.evaluate(() => { location.hash = "#/speedtest"; });
  await s.page.waitForFunction(() => document.querySelector(".st-history") && document.querySelector(".bench-report"));
  await s.page.evaluate(() => [...document.querySelectorAll(".bench button")].find((b) => b.innerText === "Start test").click());
  await s.page.waitForFunction(() => document.querySelectorAll(".notice-error").length === 2);
  await has("server", ".speedtest option");
  await has("history", ".st-history td");
  await has("failure", ".st-live .error-text");
  await has("folder", ".bench-report");
  await has("benchError", ".bench .error-text");
  await s.shot("outside-text");
  const out = {};
  out.literal = literal.join(" ");
  out.notices = await s.page.evaluate(() => [...document.querySelectorAll(".notice-text")].map((n) => n.textContent).join("\n"));
  out.options = await s.page.evaluate(() => [...document.querySelectorAll(".speedtest option")].map((o) => o.textContent).join("|"));
  out.elements = await s.page.evaluate(() =>
    [document.querySelectorAll("img:not(.brand img)").length, document.querySelectorAll("svg").length,
      [...document.querySelectorAll("*")].filter((e) => [...e.attributes].some((a) => a.name.startsWith("on"))).length].join(" "));
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
