// The cloud speed test: one request held open until the figures come; the phases it passes
// arrive meanwhile as "cloudStPhase" events and show as they come.
import { html } from './html.js';
import { t } from './i18n.js';
import { formatRate } from './format.js';
import { createStore, useStore } from './store.js';
import { cloudPost, loadCloudStatus, showCloudError } from './cloud_api.js';

export const cloudSpeed = createStore({ running: false, phase: null, result: null });

const PHASES = {
  up1: () => t('cloud.st_up1', 'Uploading over one connection…'),
  upn: () => t('cloud.st_upn', 'Uploading over parallel connections…'),
  dn1: () => t('cloud.st_dn1', 'Downloading over one connection…'),
  dnn: () => t('cloud.st_dnn', 'Downloading over parallel connections…'),
  quic: () => t('cloud.st_quic', 'Uploading over QUIC…'),
};

// The frame hands over the progress events of the "cloud-speedtest" id.
export function onCloudSpeedtestEvent(ev) {
  if (ev.state === 'cloudStPhase' && typeof ev.fileName === 'string' && cloudSpeed.get().running) cloudSpeed.set({ phase: ev.fileName });
}

export async function runCloudSpeedtest() {
  const first = !cloudSpeed.get().running;
  if (first) cloudSpeed.set({ running: true, phase: null, result: null });
  try {
    const r = await cloudPost('/api/cloud/speedtest', {});
    cloudSpeed.set({ running: false, phase: null, result: r });
    loadCloudStatus();
  } catch (e) {
    // A refusal of a second run leaves the first one running.
    if (first) cloudSpeed.set({ running: false, phase: null });
    showCloudError(t('cloud.st_failed', 'The cloud speed test failed'), e);
  }
}

const rate = (v) => (typeof v === 'number' && Number.isFinite(v) ? formatRate(v) : '—');

// The figures of a run or of the stored record (the same members).
export function CloudSpeedFigures({ r }) {
  return html`<dl class="info cst-figures">
    <dt>${t('cloud.st_single_up', 'Upload, one connection')}</dt><dd class="cst-single-up">${rate(r.singleUp)}</dd>
    <dt>${t('cloud.st_parallel_up', 'Upload, {n} connections', { n: r.parallel ?? '' })}</dt><dd class="cst-parallel-up">${rate(r.parallelUp)}</dd>
    <dt>${t('cloud.st_single_down', 'Download, one connection')}</dt><dd class="cst-single-down">${rate(r.singleDown)}</dd>
    <dt>${t('cloud.st_parallel_down', 'Download, {n} connections', { n: r.parallel ?? '' })}</dt><dd class="cst-parallel-down">${rate(r.parallelDown)}</dd>
    ${r.quicUp !== null && r.quicUp !== undefined && html`<dt>${t('cloud.st_quic_up', 'Upload over QUIC')}</dt><dd class="cst-quic">${rate(r.quicUp)}</dd>`}
    ${typeof r.protocol === 'string' && html`<dt>${t('cloud.protocol', 'Protocol')}</dt><dd>${r.protocol}</dd>`}
  </dl>`;
}

export function CloudSpeedtest() {
  const { running, phase, result } = useStore(cloudSpeed);
  return html`<section class="box cloud-speedtest" aria-labelledby="cst-title">
    <h2 id="cst-title">${t('cloud.st_title', 'Cloud speed test')}</h2>
    <p class="muted">${t('cloud.st_intro', 'Measures uploads and downloads to your cloud storage and keeps the figures for later uploads.')}</p>
    <div class="actions"><button type="button" class="primary" onClick=${runCloudSpeedtest}>${t('cloud.st_run', 'Run')}</button></div>
    ${running && html`<p class="cst-phase" role="status">${phase && PHASES[phase] ? PHASES[phase]() : t('cloud.st_starting', 'Starting…')}</p>`}
    ${result && html`<${CloudSpeedFigures} r=${result} />`}
  </section>`;
}
