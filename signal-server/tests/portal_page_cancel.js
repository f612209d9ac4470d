"use strict";
// A package cancelled while its large file's parts are held back by the interception: the error
// line, the buttons and the labels, then "Try again" and the same files sent as a new package.
const { run } = require("./portal_page_driver.js");

run(async (s, config) => {
  const out = {};
  const held = [];
  let release = false;
  await s.open(config.url, {
    intercept: [{ urlPattern: "*/upload/part*", requestStage: "Request" }],
    onPaused: (e, cdp) => {
      if (release) return cdp.send("Fetch.continueRequest", { requestId: e.requestId });
      held.push(e.requestId);
    },
  });
  await s.choose("#pick-folders", [config.folder]);
  await s.send();
  const began = Date.now();
  let told = false;
  while (held.length === 0) {
    if (!told && Date.now() - began > 20000) {
      told = true;
      console.error("still waiting after 20 s for the first held part request");
    }
    await new Promise((r) => setTimeout(r, 20));
  }
  // Pressed through the page, not at a point: the buttons move down as the page draws the
  // upload's progress, so a click at the place puppeteer read a moment before can land beside.
  await s.page.$eval("#cancel", (b) => b.click());
  await s.until(() => document.getElementById("prog-err").textContent !== "");
  out.cancelled = await s.text("#prog-err");
  out.cancelShown = String(await s.page.$eval("#cancel", (e) => !e.hidden));
  out.retryShown = String(await s.page.$eval("#retry", (e) => !e.hidden));
  out.labels = await s.page.$$eval("#rows .st", (rows) => rows.map((r) => r.textContent).join("|"));
  release = true;
  for (const id of held) await s.cdp.send("Fetch.failRequest", { requestId: id, errorReason: "Aborted" }).catch(() => {});

  await s.page.$eval("#retry", (b) => b.click());
  out.again = await s.shown();
  out.againCount = await s.text("#sum-count");
  await s.send();
  await s.settled();
  out.doneH = await s.text("#done-h");
  return out;
});
