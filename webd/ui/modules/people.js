// The People view: hidden behind one line when the hub keeps no handle directory; otherwise the
// switch for receiving by handle, the own handle and inbox, the claim dialog (the handle as the
// rules make it and its availability as one types), republishing the key, looking a handle up,
// the contacts with their state and presence, and the key pins. Handles go into route segments
// encoded, and an empty, "." or ".." segment is never sent.
import { outside } from './outside.js';
import { html, useEffect, useRef, useState } from './html.js';
import { del, get, post } from './api.js';
import { t } from './i18n.js';
import { createStore, useStore } from './store.js';
import { frame } from './frame_state.js';
import { act, Dialog, notify } from './panels.js';
import { AskDialog } from './cloud_dialogs.js';
import { normalizeTag } from './tag_name.js';
import { ChatPanel, onChatEvent } from './people_chat.js';
import { loadOffers, OfferLists, onOfferEvent, SendToPerson } from './people_offers.js';

const text = (v) => (typeof v === 'string' ? v : '');

// me: the last /me answer; contacts and pins as listed.
// signedOut: a list answered that nobody is signed in.
export const people = createStore({ me: null, contacts: null, pins: null, signedOut: false });

// A handle or id as one route segment; null for one that must not be sent.
export function segment(value) {
  const s = String(value ?? '');
  if (!s || s === '.' || s === '..') return null;
  return encodeURIComponent(s);
}

const REASONS = {
  empty: () => t('people.err_empty', 'Type a handle.'),
  'invalid character': () => t('people.err_character', 'invalid character'),
  'too short': () => t('people.err_short', 'too short'),
  'too long': () => t('people.err_long', 'too long'),
  'must start with a letter': () => t('people.err_letter', 'must start with a letter'),
};
export const reasonText = (code) => (REASONS[code] ?? (() => code))();

export async function loadMe() {
  try {
    people.set({ me: await get('/api/tag/me') });
  } catch {
    people.set({ me: people.get().me ?? { failed: true } });
  }
}
export async function loadContacts() {
  try {
    const r = await get('/api/tag/contacts');
    people.set({ signedOut: false, contacts: Array.isArray(r.contacts) ? r.contacts.filter((c) => c && typeof c.tag === 'string') : [] });
  } catch (e) {
    people.set({ contacts: people.get().contacts ?? [], signedOut: e?.kind === 'signedOut' });
  }
}
export async function loadPins() {
  try {
    const r = await get('/api/tag/pins');
    people.set({ pins: Array.isArray(r.pins) ? r.pins.filter((p) => p && typeof p.tag === 'string') : [] });
  } catch (e) {
    people.set({ pins: people.get().pins ?? [], signedOut: people.get().signedOut || e?.kind === 'signedOut' });
  }
}

// What the frame hands the view of each tag push.
export function onPeopleEvent(ev) {
  const kind = text(ev?.event);
  if (kind === 'profile') loadMe();
  // The inbox's own up and down: the line follows them without asking the daemon again.
  if (kind === 'inbox') people.set((s) => (s.me && !s.me.failed ? { ...s, me: { ...s.me, inboxUp: ev.up === true } } : s));
  if (kind.startsWith('contact')) loadContacts();
  onOfferEvent(ev);
  onChatEvent(ev);
}

export const CHECK_DELAY_MS = 300;

// The claim dialog: the handle as the rules make it, then the hub's availability and suggestions,
// asked for once typing pauses.
export function ClaimDialog({ onClose }) {
  const [typed, setTyped] = useState('');
  const [check, setCheck] = useState(null);
  const [suggestions, setSuggestions] = useState([]);
  const timer = useRef(null);
  const round = useRef(0);
  const local = typed ? normalizeTag(typed) : null;
  useEffect(() => () => clearTimeout(timer.current), []);
  useEffect(() => {
    clearTimeout(timer.current);
    setCheck(null);
    const mine = ++round.current;
    timer.current = setTimeout(async () => {
      try {
        if (local?.tag) {
          const r = await get('/api/tag/check?tag=' + encodeURIComponent(local.tag));
          if (mine === round.current) {
            setCheck({ available: r.available === true, tag: text(r.tag) });
            if (Array.isArray(r.suggestions)) setSuggestions(r.suggestions.filter((x) => typeof x === 'string'));
          }
        } else if (typed.trim()) {
          const r = await get('/api/tag/suggest?base=' + encodeURIComponent(typed.trim()));
          if (mine === round.current && Array.isArray(r.suggestions)) setSuggestions(r.suggestions.filter((x) => typeof x === 'string'));
        }
      } catch (e) {
        if (mine === round.current && e?.message) setCheck({ error: e.message });
      }
    }, CHECK_DELAY_MS);
  }, [typed]);
  const claim = async (e) => {
    e.preventDefault();
    if (!local?.tag) return;
    const r = await act(t('people.claim_failed', 'The handle was not claimed'), () => post('/api/tag/claim', { tag: local.tag }));
    if (!r) return;
    notify(t('tag.claimed_toast', 'You are {tag} now', { tag: '@' + outside(text(r.tag || local.tag)) }));
    onClose();
    loadMe();
  };
  return html`<${Dialog} title=${t('tag.choose_menu', 'Choose your @tag…')} onEscape=${onClose} className="claim">
    <form onSubmit=${claim}>
      <label class="field"><span>${t('people.handle', 'Handle')}</span>
        <input type="text" value=${typed} data-autofocus spellcheck="false" autocomplete="off" name="tag"
          placeholder=${t('contacts.search_hint', '@name')} onInput=${(e) => setTyped(e.currentTarget.value)} /></label>
      <p class="claim-line" role="status" aria-live="polite">
        ${local?.tag && html`<code class="claim-tag">${local.tag}</code>`}
        ${local?.error && html`<span class="error-text claim-reason">${reasonText(local.error)}</span>`}
        ${check && check.available === true && html`<span class="claim-available"> ${t('people.available', 'available')}</span>`}
        ${check && check.available === false && html`<span class="warn-text claim-taken"> ${t('people.taken', 'taken')}</span>`}
        ${check?.error && html`<span class="error-text claim-error"> ${check.error}</span>`}
      </p>
      ${suggestions.length > 0 && html`<div class="suggestions"><span class="muted">${t('people.suggestions', 'Free handles:')}</span>
        ${suggestions.map((s) => html`<button type="button" class="link" key=${s} onClick=${() => setTyped(s)}>${s}</button>`)}</div>`}
      <div class="actions">
        <button type="submit" class="primary" disabled=${!local?.tag || check?.available === false}>${t('people.claim', 'Claim')}</button>
        <button type="button" onClick=${onClose}>${t('common.cancel', 'Cancel')}</button>
      </div>
    </form>
  <//>`;
}

function Resolve() {
  const [typed, setTyped] = useState('');
  const [found, setFound] = useState(null);
  const look = async (e) => {
    e.preventDefault();
    const n = normalizeTag(typed);
    if (!n.tag) {
      setFound({ error: reasonText(n.error) });
      return;
    }
    try {
      const r = await get('/api/tag/resolve/' + segment(n.tag));
      setFound({ tag: text(r.tag), pubkey: text(r.pubkey), pinned: r.pinned === true, verified: r.verified === true });
    } catch (err) {
      setFound({ error: err?.message ?? '' });
    }
  };
  return html`<form class="resolve" onSubmit=${look}>
    <label class="field"><span>${t('people.resolve', 'Look up a handle')}</span>
      <input type="text" value=${typed} spellcheck="false" name="resolve" placeholder=${t('contacts.search_hint', '@name')}
        onInput=${(e) => setTyped(e.currentTarget.value)} /></label>
    <div class="actions">
      <button type="submit">${t('people.look_up', 'Look up')}</button>
      ${found?.tag && html`<button type="button" onClick=${async () => {
        const r = await act(t('people.request_failed', 'The request was not sent'), () => post('/api/tag/contacts/request', { tag: found.tag }));
        if (r) loadContacts();
      }}>${t('contacts.add_trusted', 'Add as trusted contact')}</button>`}
    </div>
    ${found?.tag && html`<p class="resolved"><span class="name">@${outside(found.tag)}</span>
      <code class="muted small">${outside(found.pubkey)}</code>
      ${found.verified && html`<span class="badge">${t('people.verified', 'verified')}</span>`}</p>`}
    ${typeof found?.error === 'string' && html`<p class="error-text">${outside(found.error)}</p>`}
  </form>`;
}

const STATES = {
  trusted: () => t('people.state_trusted', 'contact'),
  pendingOut: () => t('people.state_pending_out', 'request sent'),
  pendingIn: () => t('people.state_pending_in', 'wants to add you'),
};

function Contacts({ contacts, onAsk }) {
  if (contacts === null) return html`<p class="muted">${t('state.loading', 'Loading…')}</p>`;
  if (!contacts.length) return html`<p class="muted">${t('people.no_contacts', 'No contacts yet.')}</p>`;
  const send = (heading, path, tag) => async () => {
    const r = await act(heading, () => post(path, { tag }));
    if (r) loadContacts();
  };
  return html`<ul class="people-list contacts">${contacts.map((c) => {
    const state = text(c.state);
    return html`<li key=${c.tag} data-tag=${c.tag}>
      <span class=${'presence ' + (c.online ? 'online' : 'offline')} aria-hidden="true"></span>
      <span class="name">@${outside(c.tag)}</span>
      <span class="muted small">${(STATES[state] ?? (() => outside(state)))()} · ${c.online ? t('people.online', 'online') : t('people.offline', 'offline')}</span>
      ${c.verified && html`<span class="badge">${t('people.verified', 'verified')}</span>`}
      <span class="row-actions">
        ${state === 'pendingIn' && html`<button type="button" class="primary" onClick=${send(t('people.accept_failed', 'Accepting failed'), '/api/tag/contacts/accept', c.tag)}>${t('people.accept', 'Accept')}</button>
          <button type="button" onClick=${send(t('people.decline_failed', 'Declining failed'), '/api/tag/contacts/decline', c.tag)}>${t('people.decline', 'Decline')}</button>`}
        <button type="button" class="danger" aria-label=${t('people.remove_named', 'Remove {tag}', { tag: '@' + outside(c.tag) })}
          onClick=${() => onAsk({ kind: 'contact', tag: c.tag })}>${t('people.remove', 'Remove')}</button>
      </span>
    </li>`;
  })}</ul>`;
}

function Pins({ pins, onAsk }) {
  if (pins === null) return html`<p class="muted">${t('state.loading', 'Loading…')}</p>`;
  if (!pins.length) return html`<p class="muted">${t('people.no_pins', 'No keys are pinned.')}</p>`;
  return html`<ul class="people-list pins">${pins.map((p) => html`<li key=${p.tag} data-tag=${p.tag}>
    <span class="name">@${outside(p.tag)}</span>
    <code class="muted small pin-key">${outside(text(p.pubkey))}</code>
    ${p.verified && html`<span class="badge">${t('people.verified', 'verified')}</span>`}
    <span class="row-actions"><button type="button" class="danger" aria-label=${t('people.forget_named', 'Forget the key of {tag}', { tag: '@' + outside(p.tag) })}
      onClick=${() => onAsk({ kind: 'pin', tag: p.tag })}>${t('people.forget', 'Forget')}</button></span>
  </li>`)}</ul>`;
}

// A removal after its question; the contact always by its own segment, so handles such as
// "request" reach their own row.
async function removeConfirmed(ask) {
  const seg = segment(ask.tag);
  if (!seg) return;
  if (ask.kind === 'contact') {
    const r = await act(t('people.remove_failed', 'Removing failed'), () => del('/api/tag/contacts/' + seg));
    if (r) loadContacts();
  } else {
    const r = await act(t('people.forget_failed', 'Forgetting failed'), () => del('/api/tag/pins/' + seg));
    if (r) loadPins();
  }
}

export function PeopleView() {
  const { me, contacts, pins, signedOut } = useStore(people);
  const f = useStore(frame);
  const [dialog, setDialog] = useState(null);
  useEffect(() => {
    loadMe();
    loadContacts();
    loadPins();
    loadOffers();
  }, []);
  if (!me) return html`<p class="muted">${t('state.loading', 'Loading…')}</p>`;
  if (me.supported === false)
    return html`<section class="panel people-unsupported" role="status"><p>${t('people.unsupported', 'This hub keeps no handle directory, so people cannot be found by handle here.')}</p></section>`;
  const close = () => setDialog(null);
  const ask = (a) => setDialog(html`<${AskDialog}
    title=${a.kind === 'contact' ? t('people.remove_title', 'Remove {tag}?', { tag: '@' + outside(a.tag) }) : t('people.forget_title', 'Forget the key of {tag}?', { tag: '@' + outside(a.tag) })}
    text=${a.kind === 'contact' ? t('people.remove_text', 'They are no longer your contact.') : t('people.forget_text', 'The next key this handle shows is taken as new.')}
    buttons=${[
      [a.kind === 'contact' ? t('people.remove', 'Remove') : t('people.forget', 'Forget'), () => { close(); removeConfirmed(a); }, true],
      [t('common.cancel', 'Cancel'), close],
    ]} />`);
  const enabled = me.enabled === true;
  const setEnabled = async (on) => {
    const r = await act(t('web.save_failed', 'The setting was not saved'), () => post('/api/tag/settings', { enabled: on }));
    if (r) loadMe();
  };
  const republish = async () => {
    const r = await act(t('people.key_failed', 'The key was not published'), () => post('/api/tag/key', {}));
    if (r) notify(t('people.key_done', 'Your key is published again.'));
  };
  const tag = text(me.tag);
  return html`<div class="people-view">
    <h1 class="visually-hidden">${t('nav.people', 'People')}</h1>
    <section class="box people-me" aria-labelledby="pm-title">
      <h2 id="pm-title">${t('tag.settings_group', 'quarntag')}</h2>
      <label class="check"><input type="checkbox" checked=${enabled} disabled=${f.settingsLocked}
        onChange=${(e) => setEnabled(e.currentTarget.checked)} /><span>${t('tag.settings_enable', 'Receive files by @tag')}</span></label>
      <p class="hint muted">${t('tag.settings_enable_hint', 'When on, people who know your @tag can offer you files (each offer waits for your approval). When off, your tag is unreachable and no offers arrive.')}</p>
      <p class="own-tag">${tag ? t('tag.settings_current', 'Your tag: {tag}', { tag: '@' + outside(tag) }) : t('tag.settings_unclaimed', 'No tag claimed yet.')}</p>
      ${tag && html`<p class="inbox-state muted">${me.inboxUp ? t('people.inbox_up', 'Inbox connected.') : t('tag.inbox_offline', 'Inbox offline — reconnecting…')}</p>`}
      <div class="actions">
        <button type="button" onClick=${() => setDialog(html`<${ClaimDialog} onClose=${close} />`)}>${t('tag.choose_menu', 'Choose your @tag…')}</button>
        ${tag && html`<button type="button" onClick=${republish}>${t('people.republish', 'Publish my key again')}</button>`}
      </div>
    </section>
    <section class="box people-find" aria-labelledby="pf-title">
      <h2 id="pf-title">${t('people.find', 'Find a person')}</h2>
      <${Resolve} />
    </section>
    <section class="box people-contacts" aria-labelledby="pc-title">
      <h2 id="pc-title">${t('nav.contacts', 'Contacts')}</h2>
      ${signedOut && html`<p class="muted signed-out-line">${t('state.signed_out_body', 'Sign in to use this.')}</p>`}
      <${Contacts} contacts=${contacts} onAsk=${ask} />
    </section>
    <section class="box people-offers" aria-labelledby="po-title">
      <h2 id="po-title">${t('people.offers', 'Offers to a person')}</h2>
      <${SendToPerson} />
      <${OfferLists} />
    </section>
    <section class="box people-chat" aria-labelledby="pch-title">
      <h2 id="pch-title">${t('people.chat', 'Chat')}</h2>
      <${ChatPanel} contacts=${contacts} />
    </section>
    <section class="box people-pins" aria-labelledby="pp-title">
      <h2 id="pp-title">${t('people.pins', 'Pinned keys')}</h2>
      <${Pins} pins=${pins} onAsk=${ask} />
    </section>
    ${dialog}
  </div>`;
}
