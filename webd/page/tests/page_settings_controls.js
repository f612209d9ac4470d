"use strict";
// The Settings view's controls: what each one posts (its own keys, every post sent while the ones
// before it are still unanswered), the refused save that puts a control back, and what shows after
// a reload. Language, theme and units change the page without a reload.
const { run } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");

const settingsPosts = (s) => s.requests.filter((r) => r.method === "POST" && r.url.endsWith("/api/settings"));

async function check(s, label) {
  await s.page.evaluate((l) => {
    const el = [...document.querySelectorAll("label.check")].find((x) => x.innerText.trim().startsWith(l));
    el.querySelector("input").click();
  }, label);
}
async function choose(s, label, value) {
  await s.page.evaluate((l, v) => {
    const el = [...document.querySelectorAll("label.field")].find((x) => x.querySelector("span")?.innerText.trim() === l);
    const select = el.querySelector("select");
    select.value = v;
    select.dispatchEvent(new Event("change", { bubbles: true }));
  }, label, value);
}
async function type(s, label, text, enter) {
  const handle = await s.page.evaluateHandle((l) => [...document.querySelectorAll("label.field")].find((x) => x.querySelector("span")?.innerText.trim() === l).querySelector("input"), label);
  await handle.click({ clickCount: 3 });
  await handle.type(text);
  if (enter) await s.page.keyboard.press("Enter");
  else await s.page.evaluate((el) => el.blur(), handle);
}
// Each named control's value (a box's ticked state), and the download folder.
const shownValues = (s) =>
  s.page.evaluate(() => {
    const out = {};
    for (const c of document.querySelectorAll(".settings [name]")) {
      if (c.type === "radio") {
        if (c.checked) out[c.name] = c.value;
      } else out[c.name] = c.type === "checkbox" ? c.checked : c.value;
    }
    out.folder = document.querySelector(".settings .dest .name")?.textContent ?? "";
    return out;
  });

run(async (s, config) => {
  const out = {};
  const answers = { "/api/interfaces": { body: JSON.stringify({ interfaces: config.interfaces }) } };
  if (config.mode === "controls") {
    await s.open({ hold: "/api/settings", answers, width: 1280 });
    await s.page.evaluate(() => { location.hash = "#/settings"; });
    await s.waitText("Firewall");
    const steps = [];
    const step = async (name, act) => {
      const before = settingsPosts(s).length;
      await act();
      await s.waitRequest((r) => r.method === "POST" && r.url.endsWith("/api/settings"), before + 1);
      steps.push(name);
    };
    await step("relay", () => check(s, "Always go through a relay"));
    await step("no_fallback", () => check(s, "No fallback to slower routes"));
    await step("force_turn", () => check(s, "TURN only"));
    await step("allow_fanout", () => check(s, "Let several receivers join one code"));
    await step("gen_words", () => check(s, "Room codes made of words"));
    await step("transport", () => choose(s, "Transport", "https"));
    await step("cipher", () => choose(s, "Cipher", "chacha20"));
    await step("codec", () => choose(s, "Compression", "zstd"));
    await step("level", () => choose(s, "Compression level", "max"));
    await step("bandwidth", () => type(s, "Bandwidth limit (Mbit/s, 0 for none)", "250", false));
    await step("signal", () => type(s, "Hub address", "ws://hub.test:8080/ws", true));
    await step("multiconnect on", () => check(s, "Bond several network links (multiconnect)"));
    await s.page.waitForFunction(() => document.querySelectorAll(".ifaces input").length === 3);
    await step("untick second", () => s.page.evaluate(() => document.querySelectorAll(".ifaces input")[1].click()));
    await step("tick second", () => s.page.evaluate(() => document.querySelectorAll(".ifaces input")[1].click()));
    await step("multiconnect off", () => check(s, "Bond several network links (multiconnect)"));
    await step("paranoid", () => s.page.evaluate(() => document.querySelector("input[value=paranoid]").click()));
    await step("share_usage", () => check(s, "Share anonymous usage figures"));
    await step("diagnostics", () => check(s, "Keep a local diagnostics ledger on this device"));
    await step("folder", () => s.page.evaluate(() => [...document.querySelectorAll(".settings button")].find((b) => b.innerText.includes("Choose")).click()));
    // Appearance: at once, with nothing reloaded.
    await s.page.evaluate(() => { window.__sameDocument = true; });
    await step("theme", () => choose(s, "Theme", "dark"));
    out.background = await s.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    await step("storage units", () => choose(s, "Storage units", "mib"));
    await step("speed units", () => choose(s, "Speed units", "mbs"));
    out.units = await s.page.evaluate(async () => {
      const f = await import("/ui/format.js");
      return f.formatSize(1_500_000) + " " + f.formatRate(1_250_000);
    });
    await step("language", () => choose(s, "Language", "de"));
    await s.waitText("Übertragungen");
    out.sameDocument = String(await s.page.evaluate(() => window.__sameDocument === true));
    // Every post went out while none had an answer: nothing waited.
    out.unanswered = String(s.responses.filter((r) => r.url.endsWith("/api/settings") && r.status !== 0).length - 1);
    out.held = String(await s.release());
    out.posts = settingsPosts(s).map((r) => r.body).join("\n");
    out.steps = steps.join(",");
    out.settingsReads = String(s.requests.filter((r) => r.method === "GET" && r.url.endsWith("/api/settings")).length);
    await s.shot("settings-controls-de");
    // Once every post is answered, a new page shows what was stored.
    const answered = () => s.responses.filter((r) => r.url.endsWith("/api/settings")).length;
    const deadline = Date.now() + 60000;
    while (answered() < 1 + steps.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    out.faults = (await s.faults(config.csrf)).join("\n");
    await s.page.close();
    await s.open({ answers, width: 1280 });
    await s.page.evaluate(() => { location.hash = "#/settings"; });
    await s.page.waitForFunction(() => document.querySelector(".settings .dest"));
    out.stored = JSON.stringify(await shownValues(s));
    out.lang = await s.page.evaluate(() => document.documentElement.lang);
  } else if (config.mode === "refused") {
    await s.open({ width: 1280 });
    await s.page.evaluate(() => { location.hash = "#/settings"; });
    await s.waitText("Firewall");
    await check(s, "Always go through a relay");
    await s.waitText("The setting was not saved: ");
    out.notice = await s.page.evaluate(() => document.querySelector(".notice-error .notice-text")?.textContent ?? "");
    await s.page.waitForFunction(() => {
      const el = [...document.querySelectorAll("label.check")].find((x) => x.innerText.trim().startsWith("Always go through a relay"));
      return !el.querySelector("input").checked;
    });
    out.relayBack = "true";
    await choose(s, "Language", "de");
    // The language goes back with its refused save.
    await s.waitRequest((r) => r.method === "POST" && r.body === '{"language":"de"}');
    await s.page.waitForFunction(() => document.querySelectorAll(".notice-error").length === 2);
    await s.page.waitForFunction(() => document.documentElement.lang === "en");
    out.lang = await s.page.evaluate(() => document.documentElement.lang);
    await s.shot("settings-refused");
  }
  return out;
});
