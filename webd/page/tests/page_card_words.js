"use strict";
// The cards' own words in each of the nine languages: a receiving card reconnecting after a wait
// nobody joined, and a host card waiting; each card's reason line and its name for a screen reader
// (side, file, state), both from the catalogs. The records go in as the event stream delivers them.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const JOINED = "0123456789abcdef0123456789abcdef";
const HOSTED = "fedcba9876543210fedcba9876543210";

run(async (s, config) => {
  const out = {};
  await s.open({ languages: ["en-US"] });
  await s.waitText("Start sending");
  await s.call("transfer_state.js", "applyProgress", { transferId: JOINED, role: "receiver", state: "catalog", files: [{ index: 0, name: "big.bin", size: 5 }] });
  await s.call("transfer_state.js", "applyProgress", { transferId: JOINED, role: "receiver", state: "connecting", reconnecting: true, reason: "timed out waiting for peer" });
  await s.call("transfer_state.js", "upsertCard", HOSTED, "sender", { code: "k7", hostFiles: [{ index: 0, name: "a.txt", size: 1 }] });
  await s.call("transfer_state.js", "applyProgress", { transferId: HOSTED, role: "sender", state: "hosting" });
  await s.page.waitForFunction(() => document.querySelectorAll("article.card").length === 2, { polling: 50 });
  for (const code of config.codes) {
    await s.page.select(".language select", code);
    await s.page.waitForFunction((c) => document.documentElement.lang === c, { polling: 50 }, code);
    const seen = await s.page.evaluate((ids) => ids.map((id) => {
      const card = document.querySelector(`article.card[data-id="${id}"]`);
      return { label: card.getAttribute("aria-label"), reason: card.querySelector(".warn-text")?.textContent ?? "" };
    }), [JOINED, HOSTED]);
    out["reason " + code] = seen[0].reason;
    out["label " + code] = seen.map((c) => c.label).join(" | ");
  }
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
