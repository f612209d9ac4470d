"use strict";
// The security-code question of a real offer to @bob, with the daemon's pin file prepared by the
// test: a pin of another key asks with the changed-key text, Escape answers false and the transfer
// ends, and the same question answered later in a second tab is reported expired; with no pin, two
// offers whose questions are up at once are asked one after the other with the first-time text. The test
// acts for @bob at the named steps.
const fs = require("fs");
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const LONG = { timeout: 170000 };

async function until(s, f, arg) {
  const deadline = Date.now() + 170000;
  while (!(await s.page.evaluate(f, arg))) {
    if (Date.now() > deadline) throw new Error("never true: " + f.toString());
    await new Promise((r) => setTimeout(r, 50));
  }
}

async function clickText(page, selector, text) {
  await page.waitForFunction((sel, x) => [...document.querySelectorAll(sel)].some((b) => b.textContent.trim() === x && !b.disabled), LONG, selector, text);
  await page.evaluate((sel, x) => [...document.querySelectorAll(sel)].find((b) => b.textContent.trim() === x && !b.disabled).click(), selector, text);
}

async function openPeople(s) {
  await s.open();
  await s.page.evaluate(() => { location.hash = "#/people"; });
  await s.page.waitForFunction(() => document.querySelector(".offer-lists"), LONG);
  return s.page;
}

async function offerFile(s, config, path) {
  fs.writeFileSync(config.chosen, path + "\n");
  await s.page.evaluate(() => { document.querySelector(".send-person input[name=to]").value = ""; });
  await s.page.type(".send-person input[name=to]", "@bob");
  await clickText(s.page, ".send-person button", "Choose files…");
  await s.page.waitForFunction((p) => [...document.querySelectorAll(".send-person .paths .name")].some((e) => e.textContent === p), LONG, path);
  const before = s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/tag/offers")).length;
  await clickText(s.page, ".send-person button", "Send files");
  await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/tag/offers"), before + 1);
  // Its reply empties the chosen list.
  await s.page.waitForFunction(() => !document.querySelector(".send-person .paths"), LONG);
}

// The dialog on top: its lead text, whether it warns, its peer line; and how many are shown.
const dialog = (page) =>
  page.evaluate(() => {
    const all = [...document.querySelectorAll(".dialog")].filter((d) => d.querySelector(".sas-code"));
    const d = all[0];
    return d ? { shown: all.length, lead: d.querySelector(".sas-lead").textContent, warning: d.classList.contains("dialog-warning"),
                 peer: d.querySelector(".sas-peer")?.textContent ?? "", code: d.querySelector(".sas-code").textContent } : { shown: 0 };
  });
const pending = (page) => page.evaluate(async () => (await import("/ui/sas.js")).questions.get().list.map((q) => q.confirmId));
const answers = (s) => s.requests.filter((r) => r.url.endsWith("/api/confirm-sas")).map((r) => JSON.parse(r.body));

run(async (s, config) => {
  const out = {};
  const first = await openPeople(s);
  const second = await openPeople(s);
  // Preact draws on animation frames, which a tab in the background does not get.
  const front = async (page) => { await page.bringToFront(); s.page = page; };
  await front(first);
  await offerFile(s, config, config.changed);
  await s.handshake("offered");
  await first.waitForSelector(".dialog .sas-code", LONG);
  const changed = await dialog(first);
  out.changedLead = changed.lead;
  out.changedWarning = String(changed.warning);
  out.changedPeer = changed.peer;
  await front(second);
  await second.waitForSelector(".dialog .sas-code", LONG);
  out.changedInSecond = String((await dialog(second)).lead === changed.lead);
  await front(first);
  const [asked] = await pending(first);
  const escapedReply = first.waitForResponse((r) => r.url().endsWith("/api/confirm-sas"), LONG);
  await first.keyboard.press("Escape");
  await s.waitRequest((r) => r.url.endsWith("/api/confirm-sas"), 1);
  await first.waitForFunction(() => !document.querySelector(".dialog .sas-code"), LONG);
  out.escaped = JSON.stringify(answers(s)[0]);
  out.escapedId = String(answers(s)[0].confirmId === asked);
  // The second tab still shows the question; its answer comes after the first one was taken.
  await front(second);
  const lateReply = second.waitForResponse((r) => r.url().endsWith("/api/confirm-sas"), LONG);
  await clickText(second, ".dialog button", "Codes match");
  await second.waitForFunction(() => document.body.innerText.includes("has expired"), LONG);
  out.late = JSON.stringify(answers(s)[1]);
  out.lateNotice = await second.evaluate(() => [...document.querySelectorAll("*")].filter((e) => e.children.length === 0 && e.textContent.includes("has expired")).map((e) => e.textContent).join("|"));
  out.lateStatus = `${(await escapedReply).status()} ${(await lateReply).status()}`;
  await second.close();
  await front(first);
  await s.handshake("refused");

  // No pin now: two offers whose questions are up at once, answered one after the other.
  await offerFile(s, config, config.one);
  await offerFile(s, config, config.two);
  await s.handshake("two");
  await until(s, async () => (await import("/ui/sas.js")).questions.get().list.length === 1);
  await s.handshake("asked");
  await until(s, async () => (await import("/ui/sas.js")).questions.get().list.length === 2);
  const ids = await pending(first);
  out.twoIds = String(new Set(ids).size);
  const top = await dialog(first);
  out.firstTimeLead = top.lead;
  out.firstTimeWarning = String(top.warning);
  out.shownOfTwo = String(top.shown);
  await clickText(first, ".dialog button", "Codes match");
  await until(s, async () => (await import("/ui/sas.js")).questions.get().list.length === 1);
  await first.waitForSelector(".dialog .sas-code", LONG);
  out.nextLead = (await dialog(first)).lead;
  await clickText(first, ".dialog button", "Codes match");
  await first.waitForFunction(() => !document.querySelector(".dialog .sas-code"), LONG);
  out.twoAnswers = answers(s).slice(2).map((a) => `${ids.indexOf(a.confirmId)}:${a.accept}`).join(" ");
  await s.handshake("confirmed");
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
