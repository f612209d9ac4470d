"use strict";
// A large file whose first parts are held back while the test restarts the hub on the same port;
// the held parts then go to the new hub, and the page carries the package to its end.
const { run } = require("./portal_page_driver.js");

run(async (s, config) => {
  const out = {};
  const held = [];
  let holding = true;
  await s.open(config.url, {
    intercept: [{ urlPattern: "*/upload/part*", requestStage: "Request" }],
    onPaused: (e, cdp) => {
      if (holding) held.push(e.requestId);
      else return cdp.send("Fetch.continueRequest", { requestId: e.requestId });
    },
  });
  await s.choose("#pick-files", config.files);
  await s.send();
  while (held.length < 2) await new Promise((r) => setTimeout(r, 20));
  await s.handshake("restart");
  holding = false;
  for (const id of held) await s.cdp.send("Fetch.continueRequest", { requestId: id });
  await s.settled();
  out.doneH = await s.text("#done-h");
  out.progErr = await s.text("#prog-err");
  out.labels = await s.page.$$eval("#rows .st", (rows) => rows.map((r) => r.textContent).join("|"));
  return out;
});
