// The storage routes' calls and the records the Storage view draws: providers, saved connections,
// the daemon's connect state, the transfer table and the transfer settings. A reply with "ok" false
// is a StorageRefusal whose message is the daemon's text, shown unchanged.
import { get, request } from './api.js';
import { createStore } from './store.js';
import { notify } from './panels.js';
import { loadInterfaces } from './interfaces.js';
import { createTransferPoller, transferEntries } from './transfer_poll.js';

export class StorageRefusal extends Error {
  constructor(body) {
    super(typeof body.error === 'string' ? body.error : '');
    this.kind = 'storage';
    this.missing = body.missing === true;
    this.cancelled = body.cancelled === true;
  }
}

export async function s3Call(method, path, body) {
  const r = await request(method, path, body);
  if (r && typeof r === 'object' && r.ok === false) throw new StorageRefusal(r);
  return r;
}
export const s3Post = (path, body) => s3Call('POST', path, body ?? {});

// Shows a failure under `heading`; the frame already tells a lost or unauthorized daemon.
export function showStorageError(heading, e) {
  if (e?.kind === 'unauthorized' || e?.kind === 'unreachable' || e?.cancelled) return;
  notify(e?.message ? `${heading}: ${e.message}` : heading, 'error');
}

// Runs `f`; a failure is shown under `heading` and gives null.
export async function storageAct(heading, f) {
  try {
    return await f();
  } catch (e) {
    showStorageError(heading, e);
    return null;
  }
}

const text = (v) => (typeof v === 'string' ? v : '');

// providers and profiles as listed; state: the daemon's last connect report.
export const storage = createStore({ loaded: false, providers: [], profiles: [], state: null });

export async function loadConnections() {
  const [p, q] = await Promise.all([get('/api/s3/providers').catch(() => null), get('/api/s3/profiles').catch(() => null)]);
  storage.set({
    loaded: true,
    providers: Array.isArray(p?.providers) ? p.providers.filter((x) => x && typeof x.id === 'string') : storage.get().providers,
    profiles: Array.isArray(q?.profiles) ? q.profiles.filter((x) => x && typeof x.id === 'string') : storage.get().profiles,
  });
}

export const CONNECT_POLL_MS = 250;
let stateTimer = null;
// Connect requests of this page still open: the daemon may not have taken the job in yet.
let connectsOpen = 0;

// Reads the connect report; while a connect runs, or this page's connect request is open, it is
// read again every 250 ms.
export async function loadState() {
  clearTimeout(stateTimer);
  stateTimer = null;
  let s = null;
  try {
    s = await get('/api/s3/state');
  } catch {
    s = null;
  }
  if (s) {
    const state = {
      connectedId: typeof s.connectedId === 'string' ? s.connectedId : null,
      connecting: s.connecting === true,
      connectingId: typeof s.connectingId === 'string' ? s.connectingId : null,
      error: typeof s.error === 'string' ? s.error : null,
      missing: s.missing === true,
    };
    const before = storage.get().state;
    if (JSON.stringify(before) !== JSON.stringify(state)) storage.set({ state });
  }
  if (stateTimer === null && (connectsOpen > 0 || storage.get().state?.connecting)) stateTimer = setTimeout(loadState, CONNECT_POLL_MS);
}

// The connect request stays open until its job ends; the report is what the view follows.
export async function connect(id) {
  connectsOpen++;
  const sent = s3Post('/api/s3/connect', { id });
  loadState();
  try {
    await sent;
  } catch {
    // The report carries the failure.
  }
  connectsOpen--;
  await loadState();
}

// ---- Folder keys --------------------------------------------------------------------------------

// A folder below the connection's prefix joined with a name ("" is the top).
export function joinSub(sub, name) {
  return sub ? sub + '/' + name : name;
}
export function parentSub(sub) {
  const at = sub.lastIndexOf('/');
  return at < 0 ? '' : sub.slice(0, at);
}
// A full key with its last segment replaced by `name`.
export function renamedKey(key, name) {
  const trimmed = key.replace(/\/+$/, '');
  return trimmed.slice(0, trimmed.lastIndexOf('/') + 1) + name;
}
// Why a name typed for a file or folder cannot be used, as a catalog key; null when it can.
export function nameProblem(name) {
  if (!name.trim()) return 's3.err_object_name';
  if (name === '.' || name === '..') return 's3.err_path_dots';
  if (/[/\\]/.test(name)) return 's3.err_object_name_characters';
  return null;
}

// ---- Transfer settings and the transfer table ---------------------------------------------------

export const PARALLEL_MIN = 1;
export const PARALLEL_MAX = 32;
export const PARALLEL_DEFAULT = 8;
// parallelism as typed; interfaces: the ticked addresses ([] is every one).
export const transferSettings = createStore({ parallelism: PARALLEL_DEFAULT, interfaces: [] });

export function clampParallel(n) {
  const v = Math.round(Number(n));
  if (!Number.isFinite(v)) return PARALLEL_DEFAULT;
  return Math.min(PARALLEL_MAX, Math.max(PARALLEL_MIN, v));
}

// What an upload or download adds to its body: the parallelism, and the local addresses to bind
// only when several links are bonded (every offered one when none was picked out).
export async function transferOptions(multiconnect) {
  const s = transferSettings.get();
  const out = { parallelism: clampParallel(s.parallelism) };
  if (multiconnect) {
    const list = await loadInterfaces();
    const reachable = list.filter((i) => i.reachable);
    const offered = (reachable.length ? reachable : list).map((i) => i.ip);
    out.interfaces = s.interfaces.length ? s.interfaces.filter((ip) => offered.includes(ip)) : offered;
  }
  return out;
}

export const PROGRESS_POLL_MS = 250;
const poller = createTransferPoller('/api/s3/progress', PROGRESS_POLL_MS, (r) => ({
  list: transferEntries(r),
  perNic: Array.isArray(r.perNic) ? r.perNic.filter((n) => n && typeof n.ip === 'string') : [],
}));
export const storageTransfers = poller.store;
export const onStorageTransferEnded = poller.onEnded;
export const storagePollState = poller.state;
export const pollStorageTransfers = poller.poll;

export const profileName = (p) => text(p?.name);
