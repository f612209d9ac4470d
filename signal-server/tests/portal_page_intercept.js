"use strict";
// A package sent while the protocol's Fetch domain steps into chosen requests: each rule fails
// or answers the first `times` requests whose URL matches it, at the request stage (before the
// hub sees it) or at the response stage (after the hub answered). With fake timers, the page's
// one-shot timers are fired as they come and their delays kept. Reads back the outcome.
const { run } = require("./portal_page_driver.js");

run(async (s, config) => {
  const out = {};
  const rules = (config.rules || []).map((r) => Object.assign({ used: 0, re: new RegExp(r.match) }, r));
  const applied = [];
  const onPaused = async (e, cdp) => {
    const stage = e.responseStatusCode !== undefined || e.responseErrorReason !== undefined ? "Response" : "Request";
    const rule = rules.find((r) => r.stage === stage && r.re.test(e.request.url) && r.used < r.times);
    if (!rule) return cdp.send("Fetch.continueRequest", { requestId: e.requestId });
    rule.used++;
    applied.push(stage + " " + e.request.method + " " + new URL(e.request.url).pathname.split("/").slice(4).join("/"));
    if (rule.action === "fail") return cdp.send("Fetch.failRequest", { requestId: e.requestId, errorReason: "Failed" });
    const headers = Object.entries(rule.headers || {}).map(([name, value]) => ({ name, value }));
    headers.push({ name: "content-type", value: "application/json" });
    return cdp.send("Fetch.fulfillRequest", { requestId: e.requestId, responseCode: rule.status, responseHeaders: headers,
                                              body: Buffer.from(rule.body || "{}").toString("base64") });
  };
  const patterns = Array.from(new Set(rules.map((r) => r.glob + "|" + r.stage)))
      .map((k) => ({ urlPattern: k.split("|")[0], requestStage: k.split("|")[1] }));
  await s.open(config.url, { intercept: patterns.length ? patterns : undefined, onPaused, fakeTimers: !!config.fakeTimers });
  const page = s.page;
  await s.choose(config.folder ? "#pick-folders" : "#pick-files", config.folder ? [config.folder] : config.files);
  await page.click("#send");
  const over = () => page.evaluate(() => !document.getElementById("done").hidden ||
                                         document.getElementById("prog-err").textContent !== "" ||
                                         document.getElementById("form-err").textContent !== "");
  const delays = [];
  while (!(await over())) {
    if (config.fakeTimers) {
      const pending = await page.evaluate(() => window.__timers.pending(false));
      if (pending.length) {
        delays.push(pending.join("+"));
        await page.evaluate(() => window.__timers.fire());
      }
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  out.delays = delays.join(",");
  out.applied = applied.join("\n");
  out.formErr = await s.text("#form-err");
  out.progErr = await s.text("#prog-err");
  out.doneH = await s.text("#done-h");
  out.view = await s.shown();
  out.labels = await page.$$eval("#rows .st", (rows) => rows.map((r) => r.textContent).join("|"));
  out.most = String(await page.evaluate(() => window.__engine.most));
  out.elements = String(await page.evaluate(() => document.querySelectorAll("#form-err *, #prog-err *").length));
  return out;
});
