// The local diagnostics ledger in one line ("{n} record(s) · {size} · since {date}", the rows on
// disk and those still in memory), and its Clear, which asks first and is disabled at 0.
import { html, useLayoutEffect, useState } from './html.js';
import { get, post } from './api.js';
import { language, t } from './i18n.js';
import { formatSize } from './format.js';
import { Dialog, notify, notifyError } from './panels.js';

const count = (d) => (Number(d?.rows) || 0) + (Number(d?.buffered) || 0);

export function diagnosticsLine(d) {
  const n = count(d);
  const size = formatSize(Number(d?.bytes) || 0);
  if (typeof d?.oldest !== 'number') return t('web.diag_line_new', '{n} record(s) · {size}', { n, size });
  const date = new Date(d.oldest * 1000).toLocaleDateString(language(), { year: 'numeric', month: 'long', day: 'numeric' });
  return t('web.diag_line', '{n} record(s) · {size} · since {date}', { n, size, date });
}

export function DiagnosticsLine() {
  const [summary, setSummary] = useState(null);
  const [asking, setAsking] = useState(false);
  const read = () =>
    get('/api/diagnostics').then(
      (d) => setSummary(d),
      () => setSummary({ failed: true }),
    );
  // Asked as the line first renders, not after the frame is painted: the view's first paint of a
  // busy page takes a while, and the answer need not wait for it.
  useLayoutEffect(() => {
    read();
  }, []);
  const clear = async () => {
    setAsking(false);
    try {
      await post('/api/diagnostics/clear');
      notify(t('web.diag_cleared', 'Local diagnostics cleared.'));
    } catch (e) {
      if (e.kind === 'refused' || e.kind === 'notJson') notifyError(t('web.diag_clear_failed', 'Clearing the diagnostics failed'), e);
    }
    await read();
  };
  if (!summary) return html`<p class="muted">${t('state.loading', 'Loading…')}</p>`;
  const n = count(summary);
  return html`<div class="diagnostics">
    <p class="diag-line">${summary.failed ? t('state.error', 'Something went wrong.') : diagnosticsLine(summary)}</p>
    <button type="button" disabled=${n === 0} onClick=${() => setAsking(true)}>${t('web.diag_clear', 'Clear local diagnostics')}</button>
    ${asking && html`<${Dialog} title=${t('web.diag_clear_title', 'Clear local diagnostics?')} onEscape=${() => setAsking(false)}>
      <p>${t('web.diag_clear_body', 'This permanently deletes the {n} diagnostic record(s) ({size}) kept on this device. Nothing was ever sent anywhere, so nothing else is affected.', { n, size: formatSize(Number(summary.bytes) || 0) })}</p>
      <div class="actions">
        <button type="button" data-autofocus onClick=${() => setAsking(false)}>${t('common.cancel', 'Cancel')}</button>
        <button type="button" class="danger" onClick=${clear}>${t('common.clear', 'Clear')}</button>
      </div>
    <//>`}
  </div>`;
}
