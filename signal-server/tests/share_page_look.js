"use strict";
// Each case opens its page and reads back how the metadata was shown: headline and tab title, the
// message, the meta line (danger items marked "!"), the names on the card, the header's mark or
// owner block with its logo, the footer, and any element or attribute that did not come from the
// page itself.
const { run } = require("./share_page_driver.js");

run(async (s, config) => {
  const out = {};
  for (const c of config.cases) {
    await s.open(c.url, { languages: ["en-US"] });
    out[c.name] = await s.page.evaluate(() => {
      const text = (id) => document.getElementById(id).textContent;
      const shown = (id) => !document.getElementById(id).hidden;
      const meta = Array.from(document.querySelectorAll("#meta .item"))
          .map((e) => (e.classList.contains("danger") ? "!" : "") + e.textContent).join(" · ");
      const names = Array.from(document.querySelectorAll("#content .hero .name, #content .pending, #content .entry"))
          .map((e) => (e.classList.contains("entry") ? e.querySelector(".n").textContent + " (" +
                       e.querySelector(".s").textContent + ")" : e.textContent)).join("|");
      const logo = document.getElementById("logo");
      let foreign = 0;
      for (const e of document.querySelectorAll("*")) {
        for (const a of e.attributes) if (a.name.startsWith("on")) foreign++;
      }
      foreign += document.scripts.length - 1;
      foreign += document.querySelectorAll("#content img, #message *, #headline *, #owner-name *").length;
      return [
        "view=" + ["status", "gate", "content"].filter(shown).join(","),
        "headline=" + text("headline"),
        "tab=" + document.title,
        "message=" + (shown("message") ? text("message") : "-"),
        "meta=" + meta,
        "names=" + names,
        "mark=" + shown("mark"),
        "owner=" + (shown("owner") ? text("owner-name") : "-"),
        "logo=" + (logo.hasAttribute("src") ? logo.getAttribute("src") : "-"),
        "foot=" + text("foot"),
        "foreign=" + foreign,
      ].join("\n");
    });
  }
  return out;
});
