// The connection editor: the form follows the chosen provider's entry (its labels, endpoint and
// region only where the provider needs them, a text area for a secret of several lines, Google
// sign-in instead of a secret for Drive). The secret is never filled in, shown or kept: on edit the
// field starts empty, and empty keeps the stored one.
import { html, useEffect, useRef, useState } from './html.js';
import { get } from './api.js';
import { t } from './i18n.js';
import { Dialog } from './panels.js';
import { loadConnections, loadState, s3Post, showStorageError, storage } from './storage_api.js';
import { useStore } from './store.js';

const text = (v) => (typeof v === 'string' ? v : '');

export const DRIVE_POLL_MS = 1000;

// The form of a saved connection (its secret blank), or a new one of the first provider.
function initialForm(profile, providers) {
  if (profile)
    return {
      id: profile.id, name: text(profile.name), provider: text(profile.provider), endpoint: text(profile.endpoint),
      region: text(profile.region), bucket: text(profile.bucket), accessKey: text(profile.accessKey), secret: '',
      pathStyle: profile.pathStyle === true, allowHttp: profile.allowHttp === true, checksum: profile.checksum === true,
      prefix: text(profile.prefix),
    };
  const first = providers[0];
  return {
    id: '', name: '', provider: first?.id ?? '', endpoint: text(first?.endpoint), region: '', bucket: '', accessKey: '',
    secret: '', pathStyle: first?.pathStyle === true, allowHttp: false, checksum: false, prefix: '',
  };
}

// Google sign-in: started by the daemon, followed until it no longer runs.
function DriveSignIn({ onDone }) {
  const [st, setSt] = useState({ running: false, email: null, error: null });
  const timer = useRef(null);
  useEffect(() => () => clearTimeout(timer.current), []);
  const poll = async () => {
    let s;
    try {
      s = await get('/api/s3/gdrive-status');
    } catch {
      return;
    }
    const next = { running: s.running === true, email: typeof s.email === 'string' ? s.email : null, error: typeof s.error === 'string' ? s.error : null };
    setSt(next);
    if (next.running) timer.current = setTimeout(poll, DRIVE_POLL_MS);
    else onDone(next);
  };
  const start = async () => {
    try {
      const r = await s3Post('/api/s3/gdrive-start', {});
      setSt({ running: true, email: null, error: null });
      if (typeof r.authUrl === 'string' && /^https?:\/\//i.test(r.authUrl)) window.open(r.authUrl, '_blank', 'noopener');
      timer.current = setTimeout(poll, DRIVE_POLL_MS);
    } catch (e) {
      showStorageError(t('storage.drive_failed', 'Google sign-in failed'), e);
    }
  };
  return html`<div class="drive-signin">
    <button type="button" onClick=${start} disabled=${st.running}>${t('web.signin_google', 'Sign in with Google')}</button>
    ${st.running && html`<p class="muted" role="status">${t('storage.drive_waiting', 'Finish signing in in the tab that opened…')}</p>`}
    ${st.email && html`<p class="drive-email">${t('storage.drive_signed_in', 'Signed in as {email}', { email: st.email })}</p>`}
    ${st.error && html`<p class="error-text">${st.error}</p>`}
  </div>`;
}

export function ConnectionEditor({ profile, onClose }) {
  const { providers } = useStore(storage);
  const [form, setForm] = useState(() => initialForm(profile, providers));
  const [test, setTest] = useState(null);
  const [busy, setBusy] = useState(false);
  const provider = providers.find((p) => p.id === form.provider) ?? null;
  const set = (patch) => {
    setForm((f) => ({ ...f, ...patch }));
    setTest(null);
  };
  const chooseProvider = (id) => {
    const p = providers.find((x) => x.id === id);
    setForm((f) => ({ ...f, provider: id, endpoint: f.endpoint.trim() ? f.endpoint : text(p?.endpoint), pathStyle: p?.pathStyle === true || f.pathStyle }));
    setTest(null);
  };
  const oauth = provider?.oauth === true;
  // Where the provider names its own endpoint the field shows its template, to be adjusted.
  const showEndpoint = !provider || provider.needsEndpoint === true || !!text(provider.endpoint) || !!form.endpoint;
  const needsCredentials = provider ? provider.needsCredentials !== false : true;
  const needsAccessKey = provider ? provider.needsAccessKey !== false : true;
  const body = () => ({ ...form, id: form.id });
  const runTest = async () => {
    setBusy(true);
    setTest({ running: true });
    try {
      await s3Post('/api/s3/test', body());
      setTest({ ok: true });
    } catch (e) {
      if (e?.kind === 'unauthorized' || e?.kind === 'unreachable') setTest(null);
      else setTest({ error: e?.message ?? '' });
    }
    setBusy(false);
  };
  const save = async (e) => {
    e.preventDefault();
    setBusy(true);
    try {
      await s3Post('/api/s3/save', body());
      onClose();
      await loadConnections();
      loadState();
    } catch (err) {
      showStorageError(t('storage.save_failed', 'The connection was not saved'), err);
    }
    setBusy(false);
  };
  const field = (key, label, extra = {}) => html`<label class="field"><span>${label}</span>
    <input type="text" value=${form[key]} spellcheck="false" autocomplete="off" name=${'s3-' + key} ...${extra}
      onInput=${(e) => set({ [key]: e.currentTarget.value })} /></label>`;
  const check = (key, label) => html`<label class="check"><input type="checkbox" checked=${form[key]}
    onChange=${(e) => set({ [key]: e.currentTarget.checked })} /><span>${label}</span></label>`;
  return html`<${Dialog} title=${profile ? t('storage.edit_title', 'Edit connection') : t('storage.new_title', 'New connection')}
    onEscape=${onClose} className="s3-editor">
    <form onSubmit=${save}>
      <label class="field"><span>${t('storage.provider', 'Provider')}</span>
        <select value=${form.provider} data-autofocus onChange=${(e) => chooseProvider(e.currentTarget.value)}>
          ${providers.map((p) => html`<option key=${p.id} value=${p.id}>${text(p.name)}</option>`)}
        </select></label>
      ${field('name', t('storage.name', 'Name'))}
      ${showEndpoint && field('endpoint', t('storage.endpoint', 'Endpoint'))}
      ${(provider?.needsRegion || form.region) && field('region', t('storage.region', 'Region'))}
      ${!oauth && field('bucket', text(provider?.bucketLabel) || t('storage.bucket', 'Bucket'))}
      ${!oauth && field('prefix', t('storage.prefix', 'Folder inside (optional)'))}
      ${!oauth && needsCredentials && needsAccessKey && field('accessKey', text(provider?.accessKeyLabel) || t('storage.access_key', 'Access key'))}
      ${!oauth && needsCredentials && html`<label class="field"><span>${text(provider?.secretLabel) || t('storage.secret', 'Secret')}</span>
        ${provider?.secretMultiline
          ? html`<textarea rows="5" name="s3-secret" spellcheck="false" autocomplete="off" value=${form.secret}
              placeholder=${profile ? t('storage.secret_keep', 'Leave empty to keep the stored one') : ''}
              onInput=${(e) => set({ secret: e.currentTarget.value })}></textarea>`
          : html`<input type="password" name="s3-secret" autocomplete="new-password" value=${form.secret}
              placeholder=${profile ? t('storage.secret_keep', 'Leave empty to keep the stored one') : ''}
              onInput=${(e) => set({ secret: e.currentTarget.value })} />`}
      </label>`}
      ${oauth && html`<${DriveSignIn} onDone=${() => {}} />`}
      ${!oauth && html`<div class="pair">
        ${check('pathStyle', t('storage.path_style', 'Path-style addresses'))}
        ${check('allowHttp', t('storage.allow_http', 'Allow plain HTTP'))}
        ${provider?.supportsChecksum && check('checksum', t('storage.checksum', 'Check uploads with checksums'))}
      </div>`}
      ${test?.running && html`<p class="muted" role="status">${t('storage.testing', 'Testing…')}</p>`}
      ${test?.ok && html`<p class="test-ok" role="status">${t('storage.test_ok', 'The connection works.')}</p>`}
      ${test && typeof test.error === 'string' && html`<p class="error-text test-error" role="alert">${test.error}</p>`}
      <div class="actions">
        <button type="submit" class="primary" disabled=${busy}>${t('storage.save', 'Save')}</button>
        <button type="button" onClick=${runTest} disabled=${busy}>${t('storage.test', 'Test')}</button>
        <button type="button" onClick=${onClose}>${t('common.cancel', 'Cancel')}</button>
      </div>
    </form>
  <//>`;
}
