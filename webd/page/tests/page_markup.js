"use strict";
// Outside texts (file names, paths, peer tags, notices, receiver tags, errors) that look like markup
// go into the page as text: no element, handler, dialog or violation comes of them.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

run(async (s, config) => {
  const [img, svg, js] = config.hostile;
  await s.open();
  await s.waitText("Start sending");
  await s.call("transfer_state.js", "applyProgress", {
    transferId: "t-peer", role: "receiver", state: "catalog", path: svg, notices: [img, js], error: img,
    files: [
      { index: 0, name: img, size: 1 },
      { index: 1, name: "x", size: 2, relPath: svg + "/" + js },
      { index: 2, name: js, size: 3, hashing: true, hashEtaMs: 5000 },
    ],
  });
  await s.call("transfer_state.js", "applyProgress", {
    transferId: "t-host", role: "sender", state: "hostingFanout", fileName: img, totalBytes: 100, transferBytes: 50,
    bytesPerSec: 10, bottleneck: svg, error: js, links: [{ name: img, bytesPerSec: 5 }],
    receivers: [{ tag: img, sas: svg, relayed: true, frac: 0.5, bytesPerSec: 1000 }],
  });
  await s.call("panels.js", "notify", svg, "error");
  await s.call("sas.js", "askSas", { transferId: "c1", confirmId: "c1", role: "receiving", state: "sasConfirm", sas: js, peerTag: img, keyChanged: true });
  await s.waitText("Security code");
  await s.shot(config.shot);
  const found = await s.page.evaluate(() => ({
    images: [...document.querySelectorAll("img")].filter((i) => !i.closest(".brand")).length,
    svgs: document.querySelectorAll("svg").length,
    handlers: [...document.querySelectorAll("*")].filter((e) => [...e.attributes].some((a) => a.name.startsWith("on"))).length,
    scriptLinks: document.querySelectorAll('a[href^="javascript"]').length,
    text: document.body.innerText,
  }));
  return {
    faults: (await s.faults(config.csrf)).join("\n"),
    elements: `${found.images} ${found.svgs} ${found.handlers} ${found.scriptLinks}`,
    literal: config.hostile.map((h) => String(found.text.split(h).length - 1)).join(" "),
  };
});
