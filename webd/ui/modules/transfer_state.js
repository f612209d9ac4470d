// The transfers the page shows, one card per transfer id, built from the event stream (so a page
// that reloads gets every card back from the daemon's snapshot) and from the page's own requests.
import { createStore } from './store.js';

export const transfers = createStore({ cards: {} });

const ENDED = new Set(['done', 'error', 'disconnected']);
export const isEnded = (card) => ENDED.has(card.state);

// What a card starts as: a host card for the sending side, a join card for the receiving one.
export function newCard(id, role, extra = {}) {
  return {
    id,
    role,
    state: 'connecting',
    fileName: '',
    totalBytes: 0,
    transferBytes: 0,
    bytesPerSec: 0,
    elapsedMs: 0,
    files: [],
    hostFiles: [],
    selected: [],
    requested: [],
    paused: [],
    ready: [],
    askedHere: false,
    notices: [],
    links: [],
    receivers: [],
    speed: null,
    speedStopped: false,
    ...extra,
  };
}

// Every file asked for is ready, while the session's latest record is still the last progress of
// the selection, or a list the host sent again since (a hash it finished, an edit) with nothing
// moving. A page that asked knows it by its requests; one that reloaded since knows only the
// finished files, and sees that the file that record names is one of them.
export function selectionDone(card) {
  if (card.role !== 'receiver' || (card.state !== 'downloading' && card.state !== 'catalog')) return false;
  if (card.requested.length > 0 || card.ready.length === 0) return false;
  const moving = card.fileName ?? '';
  return card.askedHere || (moving !== '' && card.ready.some((r) => r.name === moving || r.name.endsWith('/' + moving)));
}

// The user paused every file still asked for: nothing moves until one is asked for again (the
// daemon's last record still names the paused file, with its last rate).
export function selectionPaused(card) {
  if (card.role !== 'receiver' || (card.state !== 'downloading' && card.state !== 'catalog')) return false;
  const paused = card.paused ?? [];
  return card.requested.length > 0 && card.requested.every((i) => paused.includes(i));
}

// What a receiving card's session came to once it ended by itself or by a disconnect: every file
// asked for arrived, or some did not.
export function endedWhole(card) {
  return card.role === 'receiver' && card.state === 'disconnected' && card.ready.length > 0 && card.requested.length === 0;
}

// The file a pause stops: the requested one the latest record names, else the oldest still open.
export function pausedIndex(card) {
  const moving = card.fileName ?? '';
  const named = card.requested.find((i) => {
    const f = card.files.find((x) => x.index === i);
    return f && moving !== '' && ((f.relPath || f.name) === moving || (f.relPath || f.name).endsWith('/' + moving));
  });
  return named ?? card.requested.find((i) => !(card.paused ?? []).includes(i));
}

export function upsertCard(id, role, extra) {
  transfers.set((s) => ({ cards: { ...s.cards, [id]: { ...(s.cards[id] ?? newCard(id, role)), ...extra } } }));
}

export function updateCard(id, f) {
  transfers.set((s) => (s.cards[id] ? { cards: { ...s.cards, [id]: f(s.cards[id]) } } : s));
}

// Transfers the user dismissed: a record of theirs still on its way (the session's last one, a
// notice) must not bring the card back.
const dismissed = new Set();

export function removeCard(id) {
  dismissed.add(id);
  transfers.set((s) => {
    const cards = { ...s.cards };
    delete cards[id];
    return { cards };
  });
}

const COPIED = [
  'fileName', 'totalBytes', 'transferBytes', 'totalChunks', 'doneChunks', 'bytesPerSec', 'elapsedMs', 'sas',
  'path', 'ipv6', 'relayLimited', 'reconnecting', 'reason', 'bottleneck', 'error', 'errorCode', 'lan',
  'peerCanSpeedtest',
];

// A card keeps its latest notices, so a session that runs for days does not grow the page.
const MAX_NOTICES = 50;

function mergeNotices(old, added) {
  if (!Array.isArray(added) || !added.length) return old;
  const out = [...old];
  for (const n of added) if (typeof n === 'string' && !out.includes(n)) out.push(n);
  return out.slice(-MAX_NOTICES);
}

// One progress event into its card.
export function applyProgress(ev) {
  if (typeof ev.transferId !== 'string' || !ev.transferId || dismissed.has(ev.transferId)) return;
  const role = ev.role === 'sender' ? 'sender' : 'receiver';
  transfers.set((s) => {
    const card = { ...(s.cards[ev.transferId] ?? newCard(ev.transferId, role)) };
    card.notices = mergeNotices(card.notices, ev.notices);
    switch (ev.state) {
      case 'notices':
        break;
      case 'fileReady': {
        // The requested file of that name finished; without one, the oldest requested file still
        // open. (A paused file stays requested while the files after it come.)
        const name = ev.fileName ?? '';
        const named = card.requested.find((i) => {
          const f = card.files.find((x) => x.index === i);
          return f && (f.relPath || f.name) === name;
        });
        const done = named ?? card.requested[0];
        card.requested = card.requested.filter((i) => i !== done);
        card.paused = (card.paused ?? []).filter((i) => i !== done);
        card.ready = [...card.ready, { index: done, name, size: ev.totalBytes ?? 0, rate: ev.bytesPerSec ?? 0 }];
        break;
      }
      case 'speedtest':
      case 'speedtestResult':
        // The receiving side measures and ends the test; a sending card would never see its end.
        if (card.role !== 'receiver') break;
        // The rates of a run this page stopped; its end brings no record.
        if (ev.state === 'speedtest' && card.speedStopped) break;
        card.speed = { rate: ev.bytesPerSec ?? 0, final: ev.state === 'speedtestResult', running: ev.state === 'speedtest' };
        card.speedStopped = false;
        break;
      default: {
        card.state = typeof ev.state === 'string' ? ev.state : card.state;
        for (const k of COPIED) card[k] = ev[k];
        // The code, once known, stays on the card; a host's serving record names the receiver it
        // serves now, and one without a code serves nobody: the last receiver's code goes.
        card.sas = ev.sas ?? (card.role === 'sender' && ev.state === 'hosting' ? undefined : s.cards[ev.transferId]?.sas);
        if (Array.isArray(ev.files)) card.files = ev.files;
        card.links = Array.isArray(ev.links) ? ev.links : [];
        card.receivers = Array.isArray(ev.receivers) ? ev.receivers : [];
      }
    }
    return { cards: { ...s.cards, [ev.transferId]: card } };
  });
}
