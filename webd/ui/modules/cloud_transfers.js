// Cloud uploads and downloads as the daemon's table shows them: read every 500 ms while any of
// them runs and not at all once none does. Views that show cloud files are told when one ends.
import { html } from './html.js';
import { t } from './i18n.js';
import { formatDuration, formatRate, formatSize } from './format.js';
import { useStore } from './store.js';
import { createTransferPoller, transferEntries } from './transfer_poll.js';
import { cloudAct, cloudPost } from './cloud_api.js';

export const CLOUD_POLL_MS = 500;
const poller = createTransferPoller('/api/cloud/progress', CLOUD_POLL_MS, (r) => ({ list: transferEntries(r) }));
export const cloudTransfers = poller.store;
export const onTransferEnded = poller.onEnded;
export const pollState = poller.state;
export const pollCloudTransfers = poller.poll;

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
