"use strict";
// Files dropped on the page: the drop zone lit while something is dragged over the page, the
// dropped files taken with the hidden one counted as skipped, and a drop while the gate is shown
// swallowed without a trace.
const { run } = require("./portal_page_driver.js");

// Dispatches a drag of files (name and text) on the page's body; `type` is the event's name.
function drag(type, files) {
  const data = new DataTransfer();
  for (const [name, text] of files) data.items.add(new File([text], name));
  document.body.dispatchEvent(new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data }));
}

run(async (s, config) => {
  const out = {};
  const files = [["notes.txt", "hello"], [".hidden", "x"], ["report.pdf", "%PDF"]];
  await s.open(config.url);
  const page = s.page;
  await page.evaluate(drag, "dragenter", files);
  out.lit = String(await page.$eval("#drop", (e) => e.classList.contains("over")));
  await page.evaluate(drag, "drop", files);
  await s.until(() => document.querySelectorAll("#files li").length > 0);
  out.unlit = String(await page.$eval("#drop", (e) => !e.classList.contains("over")));
  out.files = await page.$$eval("#files .n", (e) => e.map((x) => x.textContent).join("|"));
  out.summary = await s.text("#sum-count") + " / " + await s.text("#sum-skip");
  // The remove button drops one file from the list.
  await page.click("#files li .x");
  out.removed = await page.$$eval("#files .n", (e) => e.map((x) => x.textContent).join("|"));

  await s.open(config.locked);
  await s.page.evaluate(drag, "drop", files);
  out.gate = await s.shown();
  out.gateFiles = String(await s.page.$$eval("#files li", (e) => e.length));
  return out;
});
