// Cloud uploads and downloads as the daemon's table shows them: read every 500 ms while any of
// them runs and not at all once none does. Views that show cloud files are told when one ends.
import { html } from './html.js';
import { get } from './api.js';
import { t } from './i18n.js';
import { formatDuration, formatRate, formatSize } from './format.js';
import { useStore, createStore } from './store.js';
import { cloudAct, cloudPost } from './cloud_api.js';

export const CLOUD_POLL_MS = 500;
export const cloudTransfers = createStore({ list: [] });
const endedHooks = new Set();
let timer = null;
let reading = false;
let lastText = '';

// Called with each entry that was running and has ended since the last read.
export function onTransferEnded(f) {
  endedHooks.add(f);
  return () => endedHooks.delete(f);
}

async function tick() {
  timer = null;
  reading = true;
  let r = null;
  try {
    r = await get('/api/cloud/progress');
  } catch {
    r = null;
  }
  reading = false;
  if (!r || !Array.isArray(r.transfers)) return;
  const before = new Map(cloudTransfers.get().list.map((e) => [e.id, e]));
  const list = r.transfers.filter((e) => e && typeof e.id === 'string');
  // A read that repeats the last one draws nothing.
  const text = JSON.stringify(list);
  if (text !== lastText) {
    lastText = text;
    cloudTransfers.set({ list });
  }
  for (const e of list) if (before.get(e.id)?.active && !e.active) for (const f of endedHooks) f(e);
  if (list.some((e) => e.active)) timer = setTimeout(tick, CLOUD_POLL_MS);
}

// Whether a read is under way or due (what a test waits on besides the entries).
export const pollState = () => ({ reading, due: timer !== null });

// Starts reading (after a transfer was started, or when a view that shows them opens); a read
// already due or under way is not doubled.
export function pollCloudTransfers() {
  if (timer !== null || reading) return;
  tick();
}

async function cancel(id) {
  await cloudAct(t('cloud.cancel_failed', 'Cancelling failed'), () => cloudPost('/api/cloud/cancel', { id }));
  pollCloudTransfers();
}
async function cancelAll() {
  await cloudAct(t('cloud.cancel_failed', 'Cancelling failed'), () => cloudPost('/api/cloud/cancel-all', {}));
  pollCloudTransfers();
}

function Row({ e }) {
  const total = typeof e.total === 'number' ? e.total : 0;
  const done = typeof e.done === 'number' ? e.done : 0;
  const percent = total > 0 ? Math.min(100, Math.round((done / total) * 100)) : null;
  const eta = typeof e.etaMs === 'number' && e.etaMs >= 0 ? formatDuration(e.etaMs) : null;
  const final = e.cancelled ? t('cloud.cancelled', 'Cancelled')
    : typeof e.error === 'string' ? t('cloud.transfer_failed', 'Failed: {error}', { error: e.error })
    : typeof e.doneMsg === 'string' ? e.doneMsg : null;
  return html`<li class=${'ct-row' + (e.error ? ' ct-failed' : '')} data-id=${e.id}>
    <div class="ct-head">
      <span class="name">${e.label ?? ''}</span>
      ${e.active && html`<button type="button" onClick=${() => cancel(e.id)}>${t('common.cancel', 'Cancel')}</button>`}
    </div>
    <progress max=${total > 0 ? total : 1} value=${total > 0 ? done : e.active ? undefined : 1}
      aria-label=${e.label ?? ''}></progress>
    <div class="ct-figures muted">
      ${percent !== null && html`<span class="ct-percent">${percent} %</span>`}
      <span>${formatSize(done)}${total > 0 ? ' / ' + formatSize(total) : ''}</span>
      ${e.active && html`<span class="ct-rate">${formatRate(e.bytesPerSec)}</span>`}
      ${e.active && eta && html`<span class="ct-eta">${t('common.eta', 'ETA')} ${eta}</span>`}
    </div>
    ${final && html`<p class=${'ct-final' + (e.error ? ' error-text' : '')}>${final}</p>`}
  </li>`;
}

export function CloudTransfersPanel() {
  const { list } = useStore(cloudTransfers);
  if (!list.length) return null;
  const running = list.some((e) => e.active);
  return html`<section class="box cloud-transfers" aria-labelledby="ct-title">
    <div class="section-head">
      <h2 id="ct-title">${t('cloud.transfers', 'Cloud transfers')}</h2>
      ${running && html`<button type="button" onClick=${cancelAll}>${t('cloud.cancel_all', 'Cancel all')}</button>`}
    </div>
    <ul class="ct-list">${list.map((e) => html`<${Row} key=${e.id} e=${e} />`)}</ul>
  </section>`;
}
