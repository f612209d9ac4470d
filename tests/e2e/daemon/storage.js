"use strict";
// The Storage view of a signed-in daemon (its profile sealed by the hub's key) against s3rver and
// the fake Google, through the page's controls: an S3 connection made in the editor with a secret
// that must appear nowhere, tested, saved and connected; a folder made and entered; a file
// uploaded and downloaded into a picked folder over two bonded addresses (the daemon's list of
// addresses is answered with 127.0.0.1 and 127.0.0.2, the two this machine's loopback takes); the
// autotune and the speed test; the file renamed and deleted; while the store answers nothing, two
// uploads cancelled (one alone, one by Cancel all) and a connect cancelled after a disconnect; a
// connection whose bucket is missing, created from its failed state; a Google Drive connection
// whose sign-in runs in the tab the page opens, then disconnected; and the fresh bucket's
// connection removed. The test checks the bytes, the store and the files at the named steps.
const { run, sleep } = require(process.env.QUARN_SOURCE + "/tests/support/page_browser/daemon_page.js");
const { willPick, bodies, rows, clickText, typeInto, waitRows, rowButton, connectRow, settle, finals, newFolderEntered, newS3 } = require(
  process.env.QUARN_SOURCE + "/tests/support/page_browser/storage_steps.js",
);

const trace = (line) => void console.error(line);

const connected = (s, name) =>
  s.page.waitForFunction((n) => document.querySelector(".s3-profile.connected .name")?.textContent === n && document.querySelector(".s3-files"), {}, name);

const perNic = (s) => s.page.evaluate(() => [...document.querySelectorAll(".per-nic tbody tr td:first-child")].map((e) => e.textContent).sort().join(" "));

run(async (s, config) => {
  const out = {};
  const answers = [];
  const logs = [];
  const interfaces = [
    { index: 1, ip: "127.0.0.1", name: "lo", reachable: true, virtual: false },
    { index: 1, ip: "127.0.0.2", name: "lo", reachable: true, virtual: false },
  ];
  await s.open({ answers: { "/api/interfaces": { body: JSON.stringify({ interfaces }), method: "GET" } } });
  s.page.on("console", (m) => logs.push(m.text()));
  s.page.on("response", async (r) => { try { answers.push(await r.text()); } catch { /* a redirect or a stream */ } });
  await s.page.evaluate(() => { location.hash = "#/storage"; });
  await s.page.waitForFunction(() => document.querySelector(".s3-connections"));

  // The connection: tested, saved, connected.
  await newS3(s, config, config.name, config.bucket, config.secret);
  await clickText(s, ".s3-editor button", "Test");
  await s.page.waitForFunction(() => document.querySelector(".s3-editor .test-ok, .s3-editor .test-error"));
  out.test = await s.page.$eval(".s3-editor .test-ok, .s3-editor .test-error", (e) => e.className + ": " + e.textContent);
  await clickText(s, ".s3-editor button", "Save");
  await s.page.waitForFunction(() => !document.querySelector(".s3-editor"));
  await connectRow(s, config.name);
  await connected(s, config.name);
  await s.handshake("saved");

  // Browse: a folder made and entered, a file uploaded into it over both addresses.
  await s.page.waitForFunction(() => document.querySelector(".s3-files .empty-folder, .s3-files .windowed"));
  await newFolderEntered(s, "docs");
  await s.page.waitForFunction(() => document.querySelectorAll(".s3-settings .ifaces input").length === 2);
  willPick(config, [config.file]);
  await clickText(s, ".s3-files .row-buttons button", "Upload files…");
  await s.page.waitForFunction(() => document.querySelector(".s3-transfers .ct-final"));
  await settle(s, 300000);
  await waitRows(s, (n) => n.length >= 1);
  out.docs = (await rows(s)).join("|");
  out.upload = bodies(s, "/api/s3/upload").join(" ");
  out.upNics = await perNic(s);
  await s.handshake("uploaded");

  // Down again into a picked folder, over both addresses.
  await rowButton(s, config.fileName, "Download");
  willPick(config, [config.dest]);
  await clickText(s, ".dialog button", "Choose folder…");
  await s.page.waitForFunction((d) => document.querySelector(".dialog .dest-path")?.textContent === d, {}, config.dest);
  const before = await s.page.evaluate(() => document.querySelectorAll(".s3-transfers .ct-row").length);
  await clickText(s, ".dialog button", "Download");
  await s.page.waitForFunction(() => !document.querySelector(".dialog"));
  await s.page.waitForFunction((n) => document.querySelectorAll(".s3-transfers .ct-row").length > n, {}, before);
  await settle(s, 300000);
  out.download = bodies(s, "/api/s3/download").join(" ");
  out.downNics = await perNic(s);
  out.finals = await finals(s);
  await s.shot("storage-transfers");
  await s.handshake("downloaded");

  // Autotune's figure lands in the parallelism field.
  await clickText(s, ".s3-settings button", "Autotune");
  await s.page.waitForFunction(() => document.querySelector(".s3-settings .s3-probe"), { timeout: 300000 });
  out.tuned = await s.page.$eval(".s3-parallel input", (i) => i.value);
  out.tunedText = await s.page.$eval(".s3-settings .s3-probe", (e) => e.textContent);
  // The speed test's figures take the line's place.
  await clickText(s, ".s3-settings button", "Speed test");
  await s.page.waitForFunction(() => document.querySelector(".s3-settings .s3-probe")?.textContent.startsWith("Up "), { timeout: 300000 });
  out.speed = await s.page.$eval(".s3-settings .s3-probe", (e) => e.textContent);

  // The uploaded object renamed, then deleted.
  await rowButton(s, config.fileName, "Rename");
  await s.page.waitForSelector(".dialog input[type=text]");
  await typeInto(s, ".dialog input[type=text]", config.renamed);
  await clickText(s, ".dialog button", "Rename");
  // The predicate runs in the page, so the name goes in as text.
  await waitRows(s, `(n) => n.includes(${JSON.stringify(config.renamed)}) && !n.includes(${JSON.stringify(config.fileName)})`);
  out.renamedRows = (await rows(s)).join("|");
  await s.handshake("renamed");
  await rowButton(s, config.renamed, "Delete");
  await clickText(s, ".dialog button", "Delete");
  await s.page.waitForFunction(() => document.querySelector(".s3-files .empty-folder"));
  out.deletedRows = (await rows(s)).join("|");
  await s.handshake("deleted");

  // While the store answers nothing (the test holds it): two uploads in progress, one cancelled on
  // its own and the other by Cancel all; then a connect, in progress until its Cancel.
  for (let i = 0; i < 2; i++) {
    willPick(config, [config.file]);
    await clickText(s, ".s3-files .row-buttons button", "Upload files…");
    await s.page.waitForFunction((n) => document.querySelectorAll(".s3-transfers .ct-row .ct-head button").length === n, {}, i + 1);
  }
  const held = await s.page.evaluate(() => [...document.querySelectorAll(".s3-transfers .ct-row")].filter((r) => r.querySelector(".ct-head button")).map((r) => r.dataset.id));
  const cancelledRow = (id) => s.page.waitForFunction((x) => document.querySelector(`.s3-transfers .ct-row[data-id="${x}"] .ct-final`)?.textContent === "Cancelled", {}, id);
  await s.page.evaluate((id) => document.querySelector(`.s3-transfers .ct-row[data-id="${id}"] .ct-head button`).click(), held[0]);
  await cancelledRow(held[0]);
  out.otherRunning = String(await s.page.evaluate((id) => !!document.querySelector(`.s3-transfers .ct-row[data-id="${id}"] .ct-head button`), held[1]));
  await clickText(s, ".s3-transfers .section-head button", "Cancel all");
  await cancelledRow(held[1]);
  await settle(s);
  out.cancels = bodies(s, "/api/s3/cancel").join(" ") + " | " + bodies(s, "/api/s3/cancel-all").join(" ");
  out.heldIds = held.join(" ");
  await clickText(s, ".s3-profile.connected .row-actions button", "Disconnect");
  await s.page.waitForFunction(() => !document.querySelector(".s3-profile.connected") && !document.querySelector(".s3-files"));
  await connectRow(s, config.name);
  await s.page.waitForFunction(() => document.querySelector(".s3-state.connecting"));
  out.connecting = await s.page.$eval(".s3-state.connecting span", (e) => e.textContent);
  await clickText(s, ".s3-state.connecting button", "Cancel");
  await s.page.waitForFunction(() => !document.querySelector(".s3-state.connecting") && !document.querySelector(".s3-profile.connected"));
  out.afterCancel = JSON.stringify(await s.page.evaluate(async () => (await fetch("/api/s3/state")).json()));
  await s.handshake("cancelled");

  // A connection whose bucket is not there yet: created from the failed connect.
  await newS3(s, config, config.freshName, config.freshBucket, config.secret);
  await clickText(s, ".s3-editor button", "Save");
  await s.page.waitForFunction(() => !document.querySelector(".s3-editor"));
  await connectRow(s, config.freshName);
  await s.page.waitForFunction(() => document.querySelector(".s3-state.failed"));
  out.missing = await s.page.$eval(".s3-state.failed .error-text", (e) => e.textContent);
  await clickText(s, ".s3-state button", `Create “${config.freshBucket}”`);
  await connected(s, config.freshName);
  out.created = String(bodies(s, "/api/s3/create-bucket").length);
  await s.handshake("created");

  // Google Drive: the page opens the sign-in in a tab of its own, which the fake's consent sends
  // back to the daemon; the page follows the sign-in to its end.
  await clickText(s, ".s3-connections button", "+ New integration");
  await s.page.waitForSelector(".s3-editor select");
  await s.page.select(".s3-editor select", "google-drive");
  await typeInto(s, ".s3-editor input[name=s3-name]", config.driveName);
  const tabs = [];
  s.browser.on("targetcreated", (t) => { if (t.type() === "page") tabs.push(t); });
  trace("click Sign in with Google");
  await s.page.click(".s3-editor .drive-signin button");
  // The tab went to the consent, which sent it on to the daemon's own address; once there it is
  // closed and the page is in front again (a page behind another draws nothing).
  const deadline = Date.now() + 120000;
  let landed = null;
  while (!landed) {
    landed = tabs.find((t) => t !== s.page.target() && t.url().includes("/callback"));
    if (!landed && Date.now() > deadline) throw new Error("the sign-in tab never came back: " + tabs.map((t) => t.url()).join(" "));
    if (!landed) await sleep(50);
  }
  out.tabs = String(tabs.filter((t) => t !== s.page.target()).length);
  out.tabLanded = new URL(landed.url()).pathname;
  for (const t of tabs) if (t !== s.page.target()) await (await t.page())?.close();
  await s.page.bringToFront();
  await s.page.waitForFunction(() => document.querySelector(".drive-email, .drive-signin .error-text"), { polling: 50, timeout: 120000 });
  if (await s.page.$(".drive-signin .error-text")) throw new Error("the sign-in failed: " + (await s.page.$eval(".drive-signin", (d) => d.innerText)));
  out.email = await s.page.$eval(".drive-email", (e) => e.textContent);
  await clickText(s, ".s3-editor button", "Save");
  await s.page.waitForFunction(() => !document.querySelector(".s3-editor"));
  await connectRow(s, config.driveName);
  await connected(s, config.driveName);
  await waitRows(s, (n) => n.length >= 1);
  out.driveRows = (await rows(s)).join("|");
  await s.shot("storage-drive");

  // Drive disconnected; the connection to the fresh bucket removed after the question.
  await clickText(s, ".s3-profile.connected .row-actions button", "Disconnect");
  await s.page.waitForFunction(() => !document.querySelector(".s3-profile.connected"));
  await s.page.evaluate((n) => {
    const row = [...document.querySelectorAll(".s3-profile")].find((r) => r.querySelector(".name").textContent === n);
    [...row.querySelectorAll("button")].find((b) => b.textContent.trim() === "Delete…").click();
  }, config.freshName);
  await clickText(s, ".dialog button", "Remove integration");
  await s.page.waitForFunction((n) => ![...document.querySelectorAll(".s3-profile .name")].some((e) => e.textContent === n), {}, config.freshName);
  out.connections = await s.page.evaluate(() => [...document.querySelectorAll(".s3-profile .name")].map((e) => e.textContent).sort().join("|"));

  await sleep(200);
  const page = await s.page.evaluate(async () => {
    const stores = JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage });
    const values = [...document.querySelectorAll("input, textarea")].map((i) => i.value).join("\n");
    return document.documentElement.outerHTML + "\n" + values + "\n" + stores;
  });
  const sent = s.requests.filter((r) => !r.url.endsWith("/api/s3/save") && !r.url.endsWith("/api/s3/test")).map((r) => r.url + r.body).join("\n");
  const all = [page, answers.join("\n"), logs.join("\n"), sent].join("\n");
  out.secretSeen = String(all.includes(config.secret));
  out.saveBodies = String(bodies(s, "/api/s3/save").length);
  out.faults = (await s.faults(config.csrf)).join("\n");
  return out;
});
