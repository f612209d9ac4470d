// Offers to a person: files picked through the daemon's chooser offered to a handle, the offers
// made to this account (accepted into a picked folder, or declined) and the ones it made (with
// whether this daemon still holds their files, and Cancel, until one is accepted). An accepted
// transfer runs as an ordinary card of the Transfers view: the receive from the accept's answer,
// the send from the "offerAccepted" push that names it.
import { outside } from './outside.js';
import { html, useState } from './html.js';
import { get, post } from './api.js';
import { t } from './i18n.js';
import { formatSize } from './format.js';
import { createStore, useStore } from './store.js';
import { act, notify } from './panels.js';
import { pickedPaths, refreshHostFiles } from './transfers.js';
import { upsertCard } from './transfer_state.js';
import { normalizeTag } from './tag_name.js';
import { reasonText } from './people.js';

const text = (v) => (typeof v === 'string' ? v : '');
const count = (v) => (typeof v === 'number' && v >= 0 ? v : 0);

// incoming and outgoing as the daemon lists them; null before the first answer.
export const offers = createStore({ incoming: null, outgoing: null });
// Offers this page accepted: the hub may list them a while longer, but they are answered.
const answered = new Set();

// An offer id as one route segment; null for one that must not be sent.
function idSegment(id) {
  const s = String(id ?? '');
  if (!s || s === '.' || s === '..') return null;
  return encodeURIComponent(s);
}

const files = (list) =>
  Array.isArray(list) ? list.filter((f) => f && typeof f === 'object').map((f) => ({ n: text(f.n), s: count(f.s) })) : [];

export async function loadOffers() {
  try {
    const r = await get('/api/tag/offers');
    offers.set({
      incoming: (Array.isArray(r.incoming) ? r.incoming : [])
        .filter((o) => o && typeof o.id === 'string' && !answered.has(o.id))
        .map((o) => ({ id: o.id, from: text(o.from), files: files(o.files), totalBytes: count(o.totalBytes), isContact: o.isContact === true, verified: o.verified === true })),
      outgoing: (Array.isArray(r.outgoing) ? r.outgoing : [])
        .filter((o) => o && typeof o.id === 'string')
        .map((o) => ({ id: o.id, to: text(o.to), totalBytes: count(o.totalBytes), state: text(o.state), staged: o.staged === true })),
    });
  } catch {
    offers.set((s) => ({ incoming: s.incoming ?? [], outgoing: s.outgoing ?? [] }));
  }
}

const showTransfers = [t('people.show_transfer', 'Show'), () => { location.hash = '#/transfers'; }];

// What the frame hands this part of the view of each tag push. The send an accepted offer
// started becomes a host card of the Transfers view.
export function onOfferEvent(ev) {
  const kind = text(ev?.event);
  if (!kind.startsWith('offer')) return;
  const from = text(ev.from);
  if (kind === 'offerAccepted' && text(ev.transferId)) {
    upsertCard(ev.transferId, 'sender', { peerTag: from, hostFiles: [] });
    refreshHostFiles(ev.transferId);
    if (!ev.replay) notify(t('people.offer_accepted', '{tag} accepted your offer: sending.', { tag: '@' + outside(from) }), 'info', showTransfers);
  } else if (kind === 'offerDeclined' && !ev.replay) {
    notify(t('offer.declined_by', '{tag} declined your file offer.', { tag: '@' + outside(from) }));
  } else if (kind === 'offerCanceled' && !ev.replay) {
    notify(t('offer.canceled_by', '{tag} canceled their file offer.', { tag: '@' + outside(from) }));
  }
  loadOffers();
}

// Files and folders picked through the chooser, offered to a typed handle.
export function SendToPerson({ to: initial = '' }) {
  const [to, setTo] = useState(initial);
  const [paths, setPaths] = useState([]);
  const [busy, setBusy] = useState(false);
  const typed = to.trim() ? normalizeTag(to) : null;
  const pick = (kind) =>
    act(t('send.pick_failed', 'Choosing failed'), async () => {
      const r = await post('/api/pick', { kind });
      const got = pickedPaths(r);
      setPaths((old) => [...old, ...got.filter((p) => !old.includes(p))]);
    });
  const offer = async (e) => {
    e.preventDefault();
    if (!typed?.tag || !paths.length || busy) return;
    setBusy(true);
    const sent = paths;
    const r = await act(t('people.offer_failed', 'The offer was not made'), () => post('/api/tag/offers', { to: typed.tag, paths: sent }));
    setBusy(false);
    if (!r) return;
    notify(t('people.offer_made', 'Offered to {tag}: {size}', { tag: '@' + outside(text(r.to)), size: formatSize(count(r.totalBytes)) }));
    for (const n of Array.isArray(r.notices) ? r.notices : []) if (typeof n === 'string') notify(n);
    // Only what went out leaves the list: a pick that came back while the offer was made stays.
    setPaths((now) => now.filter((p) => !sent.includes(p)));
    loadOffers();
  };
  return html`<form class="send-person" onSubmit=${offer}>
    <label class="field"><span>${t('offer.target_tag', 'To a @tag')}</span>
      <input type="text" name="to" value=${to} spellcheck="false" autocomplete="off" placeholder=${t('contacts.search_hint', '@name')}
        onInput=${(e) => setTo(e.currentTarget.value)} /></label>
    ${typed?.error && html`<p class="error-text offer-to-reason">${reasonText(typed.error)}</p>`}
    <div class="row-buttons">
      <button type="button" onClick=${() => pick('files')}>${t('send.choose_files', 'Choose files…')}</button>
      <button type="button" onClick=${() => pick('folders')}>${t('send.choose_folder', 'Choose folder…')}</button>
    </div>
    ${paths.length > 0 && html`<ul class="paths" aria-label=${t('send.chosen', 'Chosen')}>
      ${paths.map((p) => html`<li key=${p}><span class="name">${outside(p)}</span>
        <button type="button" class="quiet" onClick=${() => setPaths(paths.filter((x) => x !== p))}
          aria-label=${t('send.remove_path', 'Remove {name}', { name: outside(p) })}>×</button></li>`)}
    </ul>`}
    <div class="actions">
      <button type="submit" class="primary" disabled=${!typed?.tag || !paths.length || busy}>${t('chat.attach', 'Send files')}</button>
    </div>
  </form>`;
}

function offerLine(o) {
  const size = formatSize(o.totalBytes);
  return o.files.length === 1
    ? t('offer.incoming_body', '{tag} wants to send you “{file}” ({size}).', { tag: '@' + outside(o.from), file: outside(o.files[0].n), size })
    : t('offer.incoming_body_multi', '{tag} wants to send you {n} files ({size}).', { tag: '@' + outside(o.from), n: o.files.length, size });
}

// Accepted into a folder picked now; a sender who is a contact stays trusted.
async function acceptOffer(o) {
  const seg = idSegment(o.id);
  if (!seg) return;
  const picked = await act(t('send.pick_failed', 'Choosing failed'), () => post('/api/pick', { kind: 'folders' }));
  const [dest] = pickedPaths(picked);
  if (!dest) return;
  const r = await act(t('people.accept_failed', 'Accepting failed'), () =>
    post('/api/tag/offers/' + seg + '/accept', { outDir: dest, alsoTrust: o.isContact }));
  if (!r) return;
  answered.add(o.id);
  if (typeof r.transferId === 'string' && r.transferId) {
    upsertCard(r.transferId, 'receiver', { dest, peerTag: text(r.from) || o.from });
    notify(t('people.receiving', 'Receiving from {tag} into {folder}', { tag: '@' + outside((text(r.from) || o.from)), folder: dest }), 'info', showTransfers);
  }
  loadOffers();
}

async function answerOffer(id, action, heading) {
  const seg = idSegment(id);
  if (!seg) return;
  const r = await act(heading, () => post('/api/tag/offers/' + seg + '/' + action, {}));
  if (r) loadOffers();
}

// An accepted offer's files are handed to the send its acceptance started, so whether they are
// still held here no longer says anything, and there is nothing left to cancel: it shows only
// that the transfer is under way.
const HUB_STATES = {
  created: () => t('chat.offer_waiting', 'waiting for accept'),
  delivered: () => t('chat.offer_waiting', 'waiting for accept'),
  accepted: () => t('chat.offer_accepted', 'accepted — transfer starting'),
};

export function OfferLists() {
  const { incoming, outgoing } = useStore(offers);
  if (incoming === null) return html`<p class="muted">${t('state.loading', 'Loading…')}</p>`;
  return html`<div class="offer-lists">
    <h3>${t('people.incoming', 'Offered to you')}</h3>
    ${incoming.length === 0
      ? html`<p class="muted no-incoming">${t('people.no_offers', 'No offers.')}</p>`
      : html`<ul class="people-list offers-in">${incoming.map((o) => html`<li key=${o.id} data-id=${o.id}>
          <span class="offer-text">${offerLine(o)}</span>
          ${o.verified && html`<span class="badge">${t('people.verified', 'verified')}</span>`}
          ${!o.isContact && html`<span class="warn-text small offer-stranger">${t('offer.unknown_sender', 'This sender is not a trusted contact. Accept only if you know who this is.')}</span>`}
          ${o.files.length > 1 && html`<ul class="offer-files small muted">${o.files.slice(0, 20).map((f, i) => html`<li key=${i}><span class="name">${outside(f.n)}</span> · ${formatSize(f.s)}</li>`)}</ul>`}
          <span class="row-actions">
            <button type="button" class="primary" onClick=${() => acceptOffer(o)}>${t('people.accept_into', 'Accept into…')}</button>
            <button type="button" onClick=${() => answerOffer(o.id, 'decline', t('people.decline_failed', 'Declining failed'))}>${t('offer.decline', 'Decline')}</button>
          </span>
        </li>`)}</ul>`}
    <h3>${t('people.outgoing', 'Your offers')}</h3>
    ${outgoing.length === 0
      ? html`<p class="muted no-outgoing">${t('people.no_offers', 'No offers.')}</p>`
      : html`<ul class="people-list offers-out">${outgoing.map((o) => html`<li key=${o.id} data-id=${o.id}>
          <span class="name">@${outside(o.to)}</span>
          <span class="muted small">${formatSize(o.totalBytes)} · <span class="offer-state">${(HUB_STATES[o.state] ?? (() => o.state))()}</span></span>
          ${o.state !== 'accepted' && html`<span class=${'small offer-staged ' + (o.staged ? 'staged' : 'not-staged')}>${o.staged
            ? t('people.staged', 'files ready here')
            : t('people.not_staged', 'files not held here (made before a restart or on another device)')}</span>
          <span class="row-actions">
            <button type="button" onClick=${() => answerOffer(o.id, 'cancel', t('people.cancel_failed', 'Cancelling failed'))}
              aria-label=${t('people.cancel_offer_named', 'Cancel the offer to {tag}', { tag: '@' + outside(o.to) })}>${t('common.cancel', 'Cancel')}</button>
          </span>`}
        </li>`)}</ul>`}
  </div>`;
}
