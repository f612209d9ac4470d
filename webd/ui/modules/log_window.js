// A log of rows of unequal heights, drawn windowed: only the rows in view and a margin either side
// are in the document; the others stand as two spacers of their heights, measured once drawn and
// estimated (the mean of those measured) until then, so a history of any length costs the nodes
// of a screenful. The reader's place is a row and its distance from the top of the view: rows
// added above (older pages) or below (new messages), and heights learnt, leave in view what was
// in view, and a reader at the bottom stays at the bottom.
import { html, useLayoutEffect, useReducer, useRef } from './html.js';

// Pixels drawn beyond each edge of the view; a row's height before any is measured; the most rows
// drawn whatever the estimates say.
const MARGIN = 400;
const GUESS = 60;
const MOST = 150;

// The first index whose `tops[i + 1]` (the row's bottom) lies below `y`.
function rowAt(tops, n, y) {
  let lo = 0;
  let hi = n;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (tops[mid + 1] > y) hi = mid;
    else lo = mid + 1;
  }
  return Math.min(lo, Math.max(0, n - 1));
}

// items: oldest first; keyOf(item): its unique key; row(item): what one row draws; head: what is
// drawn above the rows; reset: a value whose change starts over at the bottom (the peer);
// bottom: a value whose change goes to the bottom (a message sent here); onNearTop: called as the
// reader comes near the top (to load older rows).
export function LogWindow({ items, keyOf, row, head, label, reset, bottom, onNearTop }) {
  const box = useRef(null);
  const spacer = useRef(null);
  const at = useRef(null);
  const [, redraw] = useReducer((n) => n + 1, 0);
  if (!at.current || at.current.reset !== reset) {
    at.current = { reset, bottom, heights: new Map(), sum: 0, count: 0, stick: true, anchor: null, view: 384, tops: null, keys: null, focus: null };
  }
  const k = at.current;
  if (k.bottom !== bottom) {
    k.bottom = bottom;
    k.stick = true;
  }

  const n = items.length;
  const keys = items.map(keyOf);
  const guess = k.count ? k.sum / k.count : GUESS;
  const tops = new Float64Array(n + 1);
  for (let i = 0; i < n; i++) tops[i + 1] = tops[i] + (k.heights.get(keys[i]) ?? guess);
  k.tops = tops;
  k.keys = keys;
  const total = tops[n];
  let top = 0;
  if (k.stick) top = total - k.view;
  else if (k.anchor) {
    const a = k.anchor;
    let i = keys[a.index] === a.key ? a.index : keys.indexOf(a.key);
    if (i < 0) i = Math.min(a.index, n - 1);
    if (i >= 0) top = tops[i] - a.offset;
  }
  top = Math.max(0, Math.min(top, total - k.view));
  let first = n ? rowAt(tops, n, top - MARGIN) : 0;
  let last = first;
  while (last < n && tops[last] < top + k.view + MARGIN) last++;
  if (last - first > MOST) {
    if (k.stick) first = last - MOST;
    else last = first + MOST;
  }
  // The row holding the keyboard's focus stays drawn while it is near: windowed away, it would
  // take the focus with it.
  const focused = k.focus ? keys.indexOf(k.focus) : -1;
  if (focused >= 0 && focused < first && last - focused <= MOST) first = focused;
  if (focused >= last && focused - first < MOST) last = focused + 1;

  // After each draw: the drawn rows measured, the reader put back in place, and a draw again when
  // a height was learnt (the spacers and the window follow it).
  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    let learnt = el.clientHeight !== k.view;
    k.view = el.clientHeight;
    const rows = [...el.children].filter((c) => c.classList.contains('log-row'));
    for (const r of rows) {
      const h = r.getBoundingClientRect().height;
      const old = k.heights.get(r.dataset.key);
      if (old !== undefined && Math.abs(old - h) < 0.5) continue;
      if (old === undefined) k.count += 1;
      k.sum += h - (old ?? 0);
      k.heights.set(r.dataset.key, h);
      learnt = true;
    }
    if (k.stick) el.scrollTop = el.scrollHeight;
    else if (k.anchor) {
      const r = rows.find((x) => x.dataset.key === k.anchor.key);
      if (r) {
        const want = r.offsetTop - k.anchor.offset;
        if (Math.abs(el.scrollTop - want) >= 1) el.scrollTop = want;
      }
    }
    if (learnt) redraw();
  });
  // A new width changes the heights of the rows drawn.
  useLayoutEffect(() => {
    if (!box.current || typeof ResizeObserver !== 'function') return undefined;
    const watch = new ResizeObserver(() => redraw());
    watch.observe(box.current);
    return () => watch.disconnect();
  }, []);

  const onScroll = (e) => {
    const el = e.currentTarget;
    const y = el.scrollTop;
    k.stick = el.scrollHeight - y - el.clientHeight < 2;
    // The first row whose bottom is in view: from the document when it is drawn, else from the
    // heights (the reader dragged into a spacer).
    const drawn = [...el.children].find((c) => c.classList.contains('log-row') && c.offsetTop + c.offsetHeight > y);
    const body = spacer.current ? spacer.current.offsetTop : 0;
    if (drawn && drawn.offsetTop <= y + el.clientHeight) {
      k.anchor = { key: drawn.dataset.key, index: k.keys.indexOf(drawn.dataset.key), offset: drawn.offsetTop - y };
    } else if (k.keys.length) {
      const i = rowAt(k.tops, k.keys.length, y - body);
      k.anchor = { key: k.keys[i], index: i, offset: body + k.tops[i] - y };
    }
    // A reader who came to the top by Tab stands on what the head offers (its button asks for the
    // older page when pressed); asking by itself would take that button, and the focus, away.
    const onHead = el.contains(document.activeElement) && !document.activeElement.closest('.log-row');
    if (y < body + MARGIN && onNearTop && !onHead) onNearTop();
    redraw();
  };

  const onFocusIn = (e) => {
    k.focus = e.target.closest('.log-row')?.dataset.key ?? null;
  };
  const onFocusOut = (e) => {
    if (!e.currentTarget.contains(e.relatedTarget)) k.focus = null;
  };

  return html`<div class="messages windowed" ref=${box} role="log" aria-label=${label} onScroll=${onScroll}
    onFocusIn=${onFocusIn} onFocusOut=${onFocusOut}>
    ${head}
    <div class="log-spacer" ref=${spacer} style=${{ height: tops[first] + 'px' }}></div>
    ${items.slice(first, last).map((item, j) => html`<div key=${keys[first + j]} class="log-row" data-key=${keys[first + j]}>${row(item)}</div>`)}
    <div class="log-spacer" style=${{ height: total - tops[last] + 'px' }}></div>
  </div>`;
}
