// The cloud routes' calls: a reply with "ok" false is a CloudRefusal carrying the daemon's body,
// which is shown by its kind (signed out, storage full, traffic, conflict), never by its text.
import { request } from './api.js';
import { createStore } from './store.js';
import { language, t } from './i18n.js';
import { formatSize } from './format.js';
import { notify } from './panels.js';
import { account, loadWhoami } from './account.js';

export class CloudRefusal extends Error {
  constructor(body) {
    super(typeof body.error === 'string' ? body.error : '');
    this.kind = 'cloud';
    this.body = body;
  }
}

// signedOut: the last cloud reply said nobody is signed in; status: the last status reply.
export const cloudAccount = createStore({ loaded: false, signedOut: false, status: null });

export async function cloudCall(method, path, body) {
  const r = await request(method, path, body);
  if (r && typeof r === 'object' && r.ok === false) {
    if (r.signedOut === true) {
      cloudAccount.set({ signedOut: true });
      // The header and the other views follow the daemon's one answer of who is signed in.
      if (account.get().who?.signedIn) loadWhoami();
    }
    throw new CloudRefusal(r);
  }
  return r;
}
export const cloudGet = (path) => cloudCall('GET', path);
export const cloudPost = (path, body) => cloudCall('POST', path, body);

export const isConflict = (e) => e?.kind === 'cloud' && e.body.conflict === true;
export const refusedStatus = (e) => (e?.kind === 'cloud' && typeof e.body.status === 'number' ? e.body.status : null);

function count(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

// The text a failure shows: the kinds in their own words with their figures, anything else the
// daemon's or hub's text unchanged under `heading`.
export function cloudErrorText(heading, e) {
  const b = e?.kind === 'cloud' ? e.body : null;
  if (b?.signedOut === true) return t('cloud.signed_out', 'Sign in to use cloud storage');
  if (b?.quota && typeof b.quota === 'object')
    return t('cloud.err_quota', 'storage full ({used} of {limit})', { used: formatSize(count(b.quota.used)), limit: formatSize(count(b.quota.limit)) });
  if (b?.traffic && typeof b.traffic === 'object') {
    const figures = { used: formatSize(count(b.traffic.used)), limit: formatSize(count(b.traffic.limit)) };
    if (b.traffic.kind === 'ingress') return t('cloud.err_traffic_up', 'This month’s upload traffic is used up ({used} of {limit})', figures);
    if (b.traffic.kind === 'egress') return t('cloud.err_traffic_down', 'This month’s download traffic is used up ({used} of {limit})', figures);
    return t('cloud.err_traffic', 'This month’s {kind} traffic is used up ({used} of {limit})', { ...figures, kind: String(b.traffic.kind ?? '') });
  }
  if (b?.conflict === true) return t('cloud.err_conflict', 'An item of that name is already there');
  return e?.message ? `${heading}: ${e.message}` : heading;
}

// Shows a failure as a notice; the frame already tells a lost or unauthorized daemon.
export function showCloudError(heading, e) {
  if (e?.kind === 'unauthorized' || e?.kind === 'unreachable') return;
  notify(cloudErrorText(heading, e), 'error');
}

// Runs `f`; a failure is shown under `heading` and gives null.
export async function cloudAct(heading, f) {
  try {
    return await f();
  } catch (e) {
    showCloudError(heading, e);
    return null;
  }
}

export async function loadCloudStatus() {
  try {
    const status = await cloudGet('/api/cloud/status');
    cloudAccount.set({ loaded: true, signedOut: false, status });
  } catch (e) {
    if (e?.kind === 'cloud' && e.body.signedOut === true) cloudAccount.set({ loaded: true, signedOut: true, status: null });
    else {
      cloudAccount.set({ loaded: true });
      showCloudError(t('cloud.status_failed', 'The cloud account could not be read'), e);
    }
  }
}

// The last name of a cloud path, and a path joined under a folder ("" is the top).
export function baseName(path) {
  const trimmed = String(path).replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1);
}
export function joinPath(folder, name) {
  return folder ? folder.replace(/\/+$/, '') + '/' + name : name;
}

// Unix seconds as a date and time in the chosen language; "—" when there is none.
export function formatWhen(secs) {
  if (typeof secs !== 'number' || !Number.isFinite(secs) || secs <= 0) return '—';
  return new Intl.DateTimeFormat(language(), { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(secs * 1000));
}

// Which part of the Cloud view shows, and the folder the file browser is in.
export const cloudNav = createStore({ tab: 'files', path: '' });
export function openCloudFolder(path) {
  cloudNav.set({ tab: 'files', path: String(path ?? '').replace(/^\/+|\/+$/g, '') });
}

// One folder's entries as the daemon lists them, those it could not read left out.
export async function listFolder(path) {
  const r = await cloudPost('/api/cloud/list', { path });
  if (!Array.isArray(r.entries)) return [];
  return r.entries.filter((e) => e && typeof e.name === 'string' && typeof e.isDir === 'boolean');
}

// Folders first, then by name in the chosen language's order.
export function sortEntries(entries) {
  const collator = new Intl.Collator(language(), { numeric: true, sensitivity: 'base' });
  return [...entries].sort((a, b) => (a.isDir !== b.isDir ? (a.isDir ? -1 : 1) : collator.compare(a.name, b.name)));
}
