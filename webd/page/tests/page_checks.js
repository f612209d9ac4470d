"use strict";
// The look checks every view shares: sideways scrolling, controls cut off or off the page, text
// contrast of 4.5:1, and a Tab walk that reaches every control in order with a visible focus and
// a name.
function checks() {
  const faults = [];
  const parse = (c) => (c.match(/[\d.]+/g) || []).map(Number);
  const lum = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const background = (el) => {
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c.length === 3 || (c.length === 4 && c[3] > 0.5)) return c.slice(0, 3);
    }
    return [255, 255, 255];
  };
  const visible = (el) => {
    const r = el.getBoundingClientRect();
    const st = getComputedStyle(el);
    return r.width > 1 && r.height > 1 && st.visibility !== "hidden" && st.display !== "none";
  };
  const describe = (el) => el.tagName.toLowerCase() + (el.className ? "." + String(el.className).split(" ")[0] : "") + " '" + (el.innerText || el.value || el.getAttribute("aria-label") || "").slice(0, 30) + "'";
  if (document.documentElement.scrollWidth > innerWidth + 1) faults.push(`scrolls sideways: ${document.documentElement.scrollWidth} > ${innerWidth}`);
  const controls = [...document.querySelectorAll("button, input, select, a[href], label.button")].filter(visible);
  for (const el of controls) {
    const r = el.getBoundingClientRect();
    if (r.left < -1 || r.right > innerWidth + 1) faults.push("off the page: " + describe(el));
    if ((el.tagName === "BUTTON" || el.tagName === "SELECT") && el.scrollWidth > el.clientWidth + 2) faults.push("cut off: " + describe(el));
  }
  for (const el of document.querySelectorAll("body *")) {
    if (!visible(el) || el.closest("button:disabled")) continue;
    const own = [...el.childNodes].some((n) => n.nodeType === 3 && n.textContent.trim());
    if (!own) continue;
    const st = getComputedStyle(el);
    const fg = parse(st.color);
    const opacity = [...(function* (e) { for (; e; e = e.parentElement) yield Number(getComputedStyle(e).opacity); })(el)].reduce((a, b) => a * b, 1);
    const bg = background(el);
    const mixed = fg.slice(0, 3).map((v, i) => v * opacity + bg[i] * (1 - opacity));
    const [a, b] = [lum(mixed), lum(bg)].sort((x, y) => y - x);
    const ratio = (a + 0.05) / (b + 0.05);
    if (ratio < 4.5) faults.push(`contrast ${ratio.toFixed(2)}: ${describe(el)}`);
  }
  return { faults, controls: controls.length };
}

async function tabWalk(s) {
  const faults = [];
  await s.page.evaluate(() => { document.activeElement?.blur(); window.scrollTo(0, 0); window.__tabSeen = []; });
  for (let i = 0; i < 300; i++) {
    await s.page.keyboard.press("Tab");
    const info = await s.page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body || window.__tabSeen.includes(el)) return null;
      const prev = window.__tabSeen[window.__tabSeen.length - 1];
      const back = !!prev && prev.isConnected && !!(prev.compareDocumentPosition(el) & Node.DOCUMENT_POSITION_PRECEDING);
      window.__tabSeen.push(el);
      const shown = el.closest("label.button") ?? el;
      const st = getComputedStyle(shown);
      const name = (el.getAttribute("aria-label") || (el.labels && [...el.labels].map((l) => l.innerText).join(" ")) || el.innerText || el.value || el.title || "").trim();
      return { name, back, outline: st.outlineStyle !== "none" && parseFloat(st.outlineWidth) > 0, tag: el.tagName };
    });
    if (!info) break;
    if (info.back) faults.push(`tab order goes back at ${info.tag} ${info.name}`);
    if (!info.name) faults.push(`no name: ${info.tag}`);
    if (!info.outline) faults.push(`no visible focus: ${info.tag} ${info.name}`);
  }
  // Every control outside the windowed lists, and some row of each list (its rows come and go as
  // it scrolls).
  const missed = await s.page.evaluate(() => {
    const seen = window.__tabSeen;
    const shown = (el) => { const r = (el.closest("label.button") ?? el).getBoundingClientRect(); return r.width > 0 && r.height > 0; };
    const out = [...document.querySelectorAll("button:not(:disabled), input:not(:disabled), select, a[href]")]
      // A radio group is one stop: its other buttons are reached with the arrow keys.
      .filter((el) => !(el.type === "radio" && seen.some((s) => s.type === "radio" && s.name === el.name)))
      .filter((el) => shown(el) && el.tabIndex >= 0 && !el.closest(".windowed") && !seen.includes(el))
      .map((el) => el.tagName + " " + (el.getAttribute("aria-label") || el.innerText || "").slice(0, 30));
    for (const list of document.querySelectorAll(".windowed"))
      if (list.querySelector("input, button") && !seen.some((el) => list.contains(el) || !el.isConnected)) out.push("no row of " + list.getAttribute("aria-label"));
    return out;
  });
  for (const m of missed) faults.push("Tab never reached " + m);
  return faults;
}

// The dialog on screen, walked with the keyboard: the focus starts inside it, Tab goes round every
// control in order and stays inside, Shift+Tab goes the same way back, and Escape closes it and
// gives the focus back to `opener` (an element handle) without a request changing anything.
async function dialogWalk(s, opener) {
  const faults = [];
  const inDialog = () => s.page.evaluate(() => {
    const d = document.querySelector(".dialog");
    const el = document.activeElement;
    if (!d || !d.contains(el)) return null;
    const list = [...d.querySelectorAll("a[href], button, input, select, textarea, [tabindex]")]
      .filter((c) => !c.disabled && c.tabIndex >= 0 && c.getClientRects().length > 0);
    const st = getComputedStyle(el.closest("label.button") ?? el);
    return { at: list.indexOf(el), count: list.length, outline: st.outlineStyle !== "none" && parseFloat(st.outlineWidth) > 0,
      name: (el.getAttribute("aria-label") || (el.labels && [...el.labels].map((l) => l.innerText).join(" ")) || el.innerText || el.value || "").trim() };
  });
  const start = await inDialog();
  if (!start) return ["the focus is not in the dialog when it opens"];
  const changes = () => s.requests.filter((r) => r.method === "POST").length;
  const posts = changes();
  const forward = [start.at];
  for (let i = 0; i < start.count; i++) {
    await s.page.keyboard.press("Tab");
    const now = await inDialog();
    if (!now) return [...faults, `Tab ${i + 1} left the dialog`];
    if (!now.outline) faults.push(`no visible focus at control ${now.at} ${now.name}`);
    if (!now.name) faults.push(`no name at control ${now.at}`);
    forward.push(now.at);
  }
  const expected = Array.from({ length: start.count + 1 }, (_, i) => (start.at + i) % start.count);
  if (forward.join() !== expected.join()) faults.push(`Tab went ${forward.join()} of ${start.count}, not ${expected.join()}`);
  const backward = [forward[forward.length - 1]];
  for (let i = 0; i < start.count; i++) {
    await s.page.keyboard.down("Shift");
    await s.page.keyboard.press("Tab");
    await s.page.keyboard.up("Shift");
    const now = await inDialog();
    if (!now) return [...faults, `Shift+Tab ${i + 1} left the dialog`];
    backward.push(now.at);
  }
  if (backward.join() !== expected.slice().reverse().join()) faults.push(`Shift+Tab went ${backward.join()}, not back the same way`);
  await s.page.keyboard.press("Escape");
  await s.page.waitForFunction(() => !document.querySelector(".dialog"), { timeout: 120000 }).catch(() => faults.push("Escape left the dialog open"));
  if (!(await opener.evaluate((el) => el === document.activeElement))) {
    const at = await s.page.evaluate(() => { const el = document.activeElement; return el ? el.tagName + " " + (el.innerText || "").slice(0, 30) : "none"; });
    faults.push("after Escape the focus is on " + at + ", not on the opener");
  }
  if (changes() !== posts) faults.push("the walk and Escape sent " + (changes() - posts) + " request(s)");
  return faults;
}

module.exports = { checks, dialogWalk, tabWalk };
