"use strict";
// The security-code questions: one dialog at a time, oldest first, a repeated confirmId ignored; each
// flag's text; Escape and "They differ" answer false, "Codes match" true.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const ask = (id, extra) => ({ transferId: id, confirmId: id, role: "receiving", state: "sasConfirm", sas: "4815 1623", ...extra });

run(async (s, config) => {
  await s.open();
  await s.waitText("Start sending");
  for (const q of [
    ask("c1", { peerTag: "@ann", keyChanged: true }),
    ask("c2", { peerTag: "@bob", firstTime: true }),
    ask("c1", { peerTag: "@ann", keyChanged: true }),
    ask("c3", { peerTag: "@cat", keyMissing: true }),
    ask("c4", { relayLimited: true }),
  ])
    await s.call("sas.js", "askSas", q);
  const out = {};
  const dialog = () =>
    s.page.evaluate(() => {
      const all = document.querySelectorAll('[role="dialog"]');
      const d = all[0];
      return d
        ? { count: all.length, lead: d.querySelector(".sas-lead").textContent, code: d.querySelector(".sas-code").textContent,
            warning: d.classList.contains("dialog-warning"), focused: d.contains(document.activeElement), text: d.innerText }
        : { count: 0 };
    });
  const answers = () => s.requests.filter((r) => r.url.endsWith("/api/confirm-sas"));
  const tabs = async (n) => {
    for (let i = 0; i < n; i++) await s.page.keyboard.press("Tab");
  };
  // c2: Tab stays inside the dialog; c4: Escape answers with the focus outside it.
  const steps = [
    ["c1", () => s.page.keyboard.press("Escape"), async () => {}],
    ["c2", () => s.page.click(".dialog button.primary"), () => tabs(5)],
    ["c3", () => s.page.click(".dialog button.danger"), async () => {}],
    ["c4", () => s.page.keyboard.press("Escape"), async () => {}],
  ];
  for (const [id, answer, prepare] of steps) {
    await prepare();
    const d = await dialog();
    if (id === "c4") await s.page.evaluate(() => document.activeElement?.blur());
    out[id] = JSON.stringify(d);
    if (id === "c1") await s.shot(config.shot);
    const before = answers().length;
    await answer();
    await s.waitRequest((r) => r.url.endsWith("/api/confirm-sas"), before + 1);
    await s.page.waitForFunction((n) => document.querySelectorAll(".notice").length >= n, { polling: 50 }, before + 1);
  }
  out.answers = answers().map((r) => r.body).join(" ");
  out.after = String((await dialog()).count);
  out.notices = await s.page.evaluate(() => [...document.querySelectorAll(".notice-text")].map((n) => n.textContent).join("\n"));
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
