"use strict";
// Each case opens its page with its own languages, optionally types passwords, chooses files,
// fills the form and sends, and reads back what the sender sees as "key=value" lines: the
// document's language, the panel shown with its texts, the header, footer and limits, the
// requests made after the first metadata answer, and any element or attribute that did not come
// from the page itself.
const { run } = require("./portal_page_driver.js");

run(async (s, config) => {
  const out = {};
  for (const c of config.cases) {
    if (c.handshake) await s.handshake(c.handshake);
    await s.open(c.url, { languages: c.languages });
    const page = s.page;
    if (c.password !== undefined) {
      for (let i = 0; i < (c.tries || 1); i++) {
        await page.$eval("#pass", (e, v) => { e.value = v; }, c.password);
        await s.step(() => page.click("#unlock"));
      }
    }
    const after = s.requests.length;
    if (c.files) {
      if (c.then) await s.handshake(c.then);
      await s.choose("#pick-files", c.files);
      for (const [id, value] of Object.entries(c.fields || {})) await page.$eval("#" + id, (e, v) => { e.value = v; }, value);
      if (c.send !== false) await s.send();
      if (c.settle) await s.settled();
    }
    const seen = await page.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const shown = (id) => !document.getElementById(id).hidden;
      let foreign = 0;
      for (const e of document.querySelectorAll("*")) for (const a of e.attributes) if (a.name.startsWith("on")) foreign++;
      foreign += document.scripts.length - 1;
      foreign += document.querySelectorAll("#headline *, #message *, #owner-name *, #files .n *, #form-err *, " +
                                           "#status-line *, #status-detail *, #done-h *").length;
      const logo = document.getElementById("logo");
      return [
        "lang=" + document.documentElement.lang,
        "view=" + ["status", "gate", "form", "progress", "done"].filter(shown).join(","),
        "eyebrow=" + text("eyebrow"),
        "status=" + text("status-line"),
        "detail=" + text("status-detail"),
        "gateError=" + text("gate-err"),
        "formErr=" + text("form-err"),
        "headline=" + text("headline"),
        "tab=" + document.title,
        "message=" + (shown("message") ? text("message") : "-"),
        "limits=" + text("limits"),
        "files=" + Array.from(document.querySelectorAll("#files .n")).map((e) => e.textContent).join("|"),
        "mark=" + shown("mark"),
        "owner=" + (shown("owner") ? text("owner-name") : "-"),
        "logo=" + (logo.hasAttribute("src") ? logo.getAttribute("src") : "-"),
        "foot=" + text("foot"),
        "doneH=" + text("done-h"),
        "foreign=" + foreign,
      ].join("\n");
    });
    const later = s.requests.slice(after).filter((r) => new URL(r.url).pathname.startsWith("/storage/p/")).map((r) => r.method + " " + new URL(r.url).pathname.split("/").slice(4).join("/"));
    out[c.name] = seen + "\nlater=" + later.join(",") + "\n";
  }
  return out;
});
