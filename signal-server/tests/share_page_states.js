"use strict";
// Each case opens its page with its own languages (and, when asked, a password submitted first)
// and reads back what the visitor sees: the document's language, the fixed texts, the card.
const { run } = require("./share_page_driver.js");

run(async (s, config) => {
  const out = {};
  for (const c of config.cases) {
    if (c.handshake) await s.handshake(c.handshake);
    await s.open(c.url, { languages: c.languages });
    if (c.password !== undefined) {
      for (let i = 0; i < (c.tries || 1); i++) {
        await s.page.$eval("#pass", (e, v) => { e.value = v; }, c.password);
        await s.step(() => s.page.click("#unlock"));
      }
    }
    const seen = await s.page.evaluate(() => {
      const shown = ["status", "gate", "content"].filter((id) => !document.getElementById(id).hidden);
      const text = (id) => document.getElementById(id).textContent;
      return [
        "lang=" + document.documentElement.lang,
        "view=" + shown.join(","),
        "shared=" + text("eyebrow"),
        "get=" + text("get"),
        "status=" + text("status-line"),
        "detail=" + text("status-detail"),
        "bad=" + document.getElementById("status").classList.contains("bad"),
        "gateError=" + text("gate-err"),
      ].join("\n");
    });
    out[c.name] = seen;
  }
  return out;
});
