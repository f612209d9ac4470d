"use strict";
// The progress panel's statistics with the page's timers and clock held: each case chooses its
// files, holds the requests its rules name (at the request stage, or after the hub answered),
// waits until only those are outstanding, moves the clock by `ms` with one redraw, and reads the
// statistics line, the bar and the rows. The file sizes as listed come first.
const { run } = require("./portal_page_driver.js");

run(async (s, config) => {
  const out = {};
  for (const c of config.cases) {
    const held = [];
    const rules = c.hold.map((h) => ({ re: new RegExp(h.match), stage: h.stage }));
    const onPaused = (e, cdp) => {
      const stage = e.responseStatusCode !== undefined ? "Response" : "Request";
      if (rules.some((r) => r.stage === stage && r.re.test(e.request.url))) {
        held.push(e.requestId);
        return;
      }
      return cdp.send("Fetch.continueRequest", { requestId: e.requestId });
    };
    const patterns = c.hold.map((h) => ({ urlPattern: h.glob, requestStage: h.stage }));
    await s.open(config.url, { fakeTimers: true, intercept: patterns, onPaused });
    const page = s.page;
    await s.choose("#pick-files", c.files);
    const sizes = await page.$$eval("#files .s", (e) => e.map((x) => x.textContent).join("|"));
    await page.click("#send");
    await s.until(() => !document.getElementById("progress").hidden);
    while (held.length < c.hold.length) await new Promise((r) => setTimeout(r, 20));
    await s.until((n) => window.__engine.now === n, c.hold.length);
    const every = await page.evaluate(() => window.__timers.pending(true).join(","));
    await page.evaluate((ms) => window.__timers.tick(ms), c.ms);
    const seen = await page.evaluate(() => [
      "stats=" + document.getElementById("stats").textContent,
      "bar=" + document.getElementById("bar").getAttribute("aria-valuenow"),
      "width=" + document.getElementById("bar-fill").style.width,
      "rows=" + Array.from(document.querySelectorAll("#rows .st")).map((e) => e.textContent).join("|"),
    ].join("\n"));
    out[c.name] = "sizes=" + sizes + "\nevery=" + every + "\n" + seen + "\n";
    for (const id of held) await s.cdp.send("Fetch.failRequest", { requestId: id, errorReason: "Aborted" }).catch(() => {});
  }
  return out;
});
