// The frame's shared pieces: state panels, the modal dialog, notices and a windowed list that draws
// only the rows in view.
import { html, useLayoutEffect, useRef, useState } from './html.js';
import { createStore, useStore } from './store.js';
import { t } from './i18n.js';

const PANELS = {
  loading: () => [t('state.loading', 'Loading…'), ''],
  empty: () => [t('state.empty', 'Nothing here yet.'), ''],
  error: () => [t('state.error', 'Something went wrong.'), ''],
  locked: () => [
    t('state.locked', 'Your profile is locked'),
    t('state.locked_body', 'Built-in defaults are shown and nothing is saved until you reload the page.'),
  ],
  signedOut: () => [t('state.signed_out', 'You are signed out'), t('state.signed_out_body', 'Sign in to use this.')],
  unauthorized: () => [
    t('state.unauthorized', 'This page is no longer authorized'),
    t('state.unauthorized_body', 'Quarn was restarted. Start Quarn again: it opens an authorized page for you.'),
  ],
  unreachable: () => [
    t('state.unreachable', 'Quarn is not running'),
    t('state.unreachable_body', 'Start Quarn again. This page keeps trying to reach it.'),
  ],
  outdated: () => [
    t('state.outdated', 'This version is out of date'),
    t('state.outdated_body', 'The server needs a newer version of Quarn. Update Quarn, then try again.'),
  ],
};

// `detail`: a text shown whole under the heading (a refusal's body, say).
export function StatePanel({ kind, detail, children }) {
  const [title, body] = (PANELS[kind] ?? PANELS.error)();
  return html`<section class=${'panel panel-' + kind} role=${kind === 'loading' ? 'status' : 'alert'}>
    <h2>${title}</h2>
    ${body && html`<p>${body}</p>`}
    ${detail && html`<pre class="detail">${detail}</pre>`}
    ${children}
  </section>`;
}

const FOCUSABLE = 'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), '
  + '[tabindex]:not([tabindex="-1"])';

// A modal dialog: focus moves into it (to the control marked data-autofocus, else the first) and
// Tab keeps it there; Escape, wherever the focus is, calls onEscape. When it goes, the focus goes
// back to what opened it.
export function Dialog({ title, onEscape, children, className }) {
  const ref = useRef(null);
  const escape = useRef(onEscape);
  escape.current = onEscape;
  // Before the browser paints: a key pressed as soon as the dialog shows is already its own.
  useLayoutEffect(() => {
    const opener = document.activeElement;
    (ref.current?.querySelector('[data-autofocus]') ?? ref.current?.querySelector(FOCUSABLE))?.focus();
    const onKey = (e) => {
      if (e.key === 'Escape' && escape.current) {
        e.preventDefault();
        e.stopPropagation();
        escape.current();
        return;
      }
      if (e.key !== 'Tab' || !ref.current) return;
      const inside = [...ref.current.querySelectorAll(FOCUSABLE)];
      if (!inside.length) return;
      const at = inside.indexOf(document.activeElement);
      const next = e.shiftKey ? (at <= 0 ? inside.length - 1 : at - 1) : at === inside.length - 1 ? 0 : at + 1;
      e.preventDefault();
      inside[next].focus();
    };
    document.addEventListener('keydown', onKey, true);
    return () => {
      document.removeEventListener('keydown', onKey, true);
      // A dialog that follows this one finds the opener focused again and takes it as its own.
      if (opener && opener !== document.body && opener.isConnected) opener.focus();
    };
  }, []);
  return html`<div class="backdrop">
    <div class=${'dialog ' + (className ?? '')} role="dialog" aria-modal="true" aria-label=${title} ref=${ref}>
      <h2>${title}</h2>
      ${children}
    </div>
  </div>`;
}

export const notices = createStore({ list: [] });
let noticeId = 0;
// A burst of notices would climb past the window's edge, out of reach: the oldest give way.
export const MOST_NOTICES = 4;

// kind: "info" or "error"; action: an optional [label, onClick] button.
export function notify(text, kind = 'info', action = null) {
  const id = ++noticeId;
  notices.set((s) => ({ list: [...s.list, { id, text, kind, action }].slice(-MOST_NOTICES) }));
  return id;
}

export function dismissNotice(id) {
  notices.set((s) => ({ list: s.list.filter((n) => n.id !== id) }));
}

// An error for the user: the daemon's text under a translated heading.
export function notifyError(heading, err) {
  const text = err?.message ? `${heading}: ${err.message}` : heading;
  return notify(text, 'error');
}

// Runs `f`; a refusal is shown under `heading` with the daemon's or hub's text unchanged (a lost
// sign-in or daemon has its own banner). Gives f's answer, or null when it failed.
export async function act(heading, f) {
  try {
    return await f();
  } catch (e) {
    if (e?.kind !== 'unauthorized' && e?.kind !== 'unreachable') notifyError(heading, e);
    return null;
  }
}

export function Notices() {
  const { list } = useStore(notices);
  if (!list.length) return null;
  return html`<div class="notices" role="log" aria-live="polite">
    ${list.map(
      (n) => html`<div class=${'notice notice-' + n.kind} key=${n.id}>
        <span class="notice-text">${n.text}</span>
        ${n.action && html`<button type="button" onClick=${n.action[1]}>${n.action[0]}</button>`}
        <button type="button" class="quiet" aria-label=${t('common.dismiss', 'Dismiss')}
          onClick=${() => dismissNotice(n.id)}>×</button>
      </div>`,
    )}
  </div>`;
}

// Draws the rows of `items` in view (each `rowHeight` px high) and a few around them, so a list of
// ten thousand files costs as many nodes as one of thirty.
export function WindowedList({ items, rowHeight = 36, height = 288, row, label }) {
  const [top, setTop] = useState(0);
  const total = items.length * rowHeight;
  // A row's open menu may hang below the last row, and scrolling down to its items must not
  // window that row away: past the end of the rows the window stays on the last ones.
  const first = Math.max(0, Math.floor(Math.min(top, Math.max(0, total - height)) / rowHeight) - 4);
  const count = Math.ceil(height / rowHeight) + 8;
  const shown = items.slice(first, first + count);
  return html`<div class="windowed" role="list" aria-label=${label}
    style=${{ maxHeight: height + 'px' }} onScroll=${(e) => setTop(e.currentTarget.scrollTop)}>
    <div style=${{ height: total + 'px', position: 'relative' }}>
      ${shown.map(
        (item, i) => html`<div role="listitem" class="row" key=${first + i}
          style=${{ position: 'absolute', top: (first + i) * rowHeight + 'px', height: rowHeight + 'px', left: 0, right: 0 }}>
          ${row(item, first + i)}
        </div>`,
      )}
    </div>
  </div>`;
}

// A button that shows a few more buttons under it; a click on one of them, or Escape, closes it.
export function Menu({ label, children }) {
  const [open, setOpen] = useState(false);
  return html`<div class="menu" onKeyDown=${(e) => e.key === 'Escape' && open && (e.stopPropagation(), setOpen(false))}>
    <button type="button" aria-expanded=${open ? 'true' : 'false'} onClick=${() => setOpen(!open)}>${label}</button>
    ${open && html`<div class="menu-items"
      onClickCapture=${(e) => {
        // The item goes with the menu: the menu's button takes the focus before the item acts,
        // so a dialog the item opens takes that button as its opener.
        if (e.target.closest('button')) e.currentTarget.parentElement.querySelector(':scope > button')?.focus();
      }}
      onClick=${(e) => e.target.closest('button') && setOpen(false)}>${children}</div>`}
  </div>`;
}
