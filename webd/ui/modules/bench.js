// The hardware test: start, the stage as `bench.stage.<stage>`, a cancel, and the report. While a
// run goes on the status is read every 500 ms, but only while the card is on screen and the page
// is not hidden.
import { html, useEffect, useRef, useState } from './html.js';
import { get, post } from './api.js';
import { language, t } from './i18n.js';
import { formatRate } from './format.js';
import { notifyError } from './panels.js';

export const BENCH_POLL_MS = 500;

const rate = (v) => (typeof v === 'number' && Number.isFinite(v) ? formatRate(v) : '—');

function droop(v) {
  if (typeof v !== 'number' || !Number.isFinite(v)) return '—';
  return new Intl.NumberFormat(language(), { style: 'percent', maximumFractionDigits: 1 }).format(v);
}

export function BenchReport({ report }) {
  const disk = report.disk ?? {};
  const rows = [
    [t('web.bench_write', 'Disk write'), rate(disk.writeBps)],
    [t('web.bench_read', 'Disk read'), rate(disk.readBps)],
    [t('web.bench_droop', 'Write slow-down towards the end'), droop(disk.writeDroop)],
    [t('web.bench_hash', 'Hashing (BLAKE3)'), rate(report.hashBps)],
    [t('web.bench_aes', 'Encryption (AES-256-GCM)'), rate(report.cryptoBps)],
    [t('web.bench_chacha', 'Encryption (ChaCha20-Poly1305)'), rate(report.cryptoChachaBps)],
    [t('web.bench_send_ceiling', 'Sending can reach'), rate(report.sendCeilingBps)],
    [t('web.bench_recv_ceiling', 'Receiving can reach'), rate(report.recvCeilingBps)],
  ];
  const when = typeof report.whenMs === 'number' && report.whenMs > 0
    ? new Date(report.whenMs).toLocaleString(language(), { dateStyle: 'medium', timeStyle: 'short' })
    : '—';
  return html`<div class="bench-report">
    <p class="muted">${t('web.bench_when', 'Measured {when} in {dir}', { when, dir: report.dir ?? '' })}</p>
    <dl class="info">${rows.map(([k, v]) => html`<dt key=${k + 't'}>${k}</dt><dd key=${k + 'd'}>${v}</dd>`)}</dl>
  </div>`;
}

export function BenchCard() {
  const [status, setStatus] = useState(null);
  const ref = useRef(null);
  const loop = useRef({ timer: null, onScreen: true, live: true, running: false, asked: 0, applied: 0 });

  const visible = () => loop.current.onScreen && document.visibilityState !== 'hidden';
  const read = async () => {
    clearTimeout(loop.current.timer);
    loop.current.timer = null;
    // Two reads may be under way (a click beside the poll); an answer older than one shown is dropped.
    const mine = ++loop.current.asked;
    let s = null;
    try {
      s = await get('/api/bench/status');
    } catch {
      s = null;
    }
    if (!loop.current.live || mine < loop.current.applied) return;
    loop.current.applied = mine;
    if (s) setStatus(s);
    loop.current.running = !!s?.running;
    schedule();
  };
  const schedule = () => {
    if (loop.current.running && visible() && loop.current.timer === null && loop.current.live)
      loop.current.timer = setTimeout(read, BENCH_POLL_MS);
  };
  const wake = () => {
    if (visible() && loop.current.running && loop.current.timer === null) read();
  };

  useEffect(() => {
    read();
    const observer = new IntersectionObserver((entries) => {
      loop.current.onScreen = entries.some((e) => e.isIntersecting);
      if (!loop.current.onScreen) {
        clearTimeout(loop.current.timer);
        loop.current.timer = null;
      } else wake();
    });
    if (ref.current) observer.observe(ref.current);
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') {
        clearTimeout(loop.current.timer);
        loop.current.timer = null;
      } else wake();
    };
    document.addEventListener('visibilitychange', onVisibility);
    return () => {
      loop.current.live = false;
      clearTimeout(loop.current.timer);
      observer.disconnect();
      document.removeEventListener('visibilitychange', onVisibility);
    };
  }, []);

  const start = async () => {
    try {
      await post('/api/bench/start');
    } catch (e) {
      if (e.kind === 'refused' || e.kind === 'notJson') notifyError(t('web.bench_failed', 'The hardware test did not start'), e);
    }
    read();
  };
  const cancel = async () => {
    try {
      await post('/api/bench/cancel');
    } catch (e) {
      if (e.kind === 'refused' || e.kind === 'notJson') notifyError(t('web.bench_cancel_failed', 'Stopping the hardware test failed'), e);
    }
    read();
  };

  const running = !!status?.running;
  return html`<section class="box bench" ref=${ref} aria-labelledby="bench-title">
    <h2 id="bench-title">${t('bench.title', 'Hardware test')}</h2>
    <p class="muted">${t('web.bench_intro', 'Measures this machine’s download disk, hashing and encryption, without the network.')}</p>
    <div class="actions">
      <button type="button" class="primary" disabled=${!status || running} onClick=${start}>${t('bench.run', 'Start test')}</button>
      ${running && html`<button type="button" onClick=${cancel}>${t('common.cancel', 'Cancel')}</button>`}
      ${running && status.stage && html`<span class="bench-stage" role="status">${t('bench.stage.' + status.stage, status.stage)}</span>`}
    </div>
    ${typeof status?.error === 'string' && html`<p class="error-text">${t('web.bench_error', 'The last test failed: {error}', { error: status.error })}</p>`}
    ${status?.report ? html`<${BenchReport} report=${status.report} />` : status && html`<p class="muted">${t('web.bench_none', 'No test has been run yet.')}</p>`}
  </section>`;
}
