// The Storage view: the saved connections with Connect, Edit, Delete, Disconnect and the web-seed
// choice, the connect in progress with its Cancel, a missing bucket's Create button, then the
// connected storage's browser and transfers.
import { html, useEffect, useState } from './html.js';
import { t } from './i18n.js';
import { useStore } from './store.js';
import { frame, saveSetting } from './frame_state.js';
import { notify } from './panels.js';
import { AskDialog } from './cloud_dialogs.js';
import {
  connect, loadConnections, loadState, pollStorageTransfers, s3Post, storage, storageAct,
} from './storage_api.js';
import { ConnectionEditor } from './storage_editor.js';
import { StorageFiles, StorageTransfersPanel } from './storage_files.js';

const text = (v) => (typeof v === 'string' ? v : '');
const BRAND = /^#[0-9a-fA-F]{6}$/;

function ConnectState({ state, profiles }) {
  if (!state) return null;
  const nameOf = (id) => text(profiles.find((p) => p.id === id)?.name) || id;
  if (state.connecting)
    return html`<div class="s3-state connecting" role="status">
      <span>${t('storage.connecting_to', 'Connecting to {name}…', { name: nameOf(state.connectingId) })}</span>
      <button type="button" onClick=${async () => {
        await storageAct(t('storage.cancel_failed', 'Cancelling failed'), () => s3Post('/api/s3/connect-cancel', {}));
        loadState();
      }}>${t('common.cancel', 'Cancel')}</button>
    </div>`;
  if (state.error) return html`<${ConnectError} state=${state} profiles=${profiles} />`;
  return null;
}

function ConnectError({ state, profiles }) {
  // The report does not name the connection that failed: it is the one this page last connected.
  const failed = storage.get().lastConnect;
  const profile = profiles.find((p) => p.id === failed);
  const create = async () => {
    const r = await storageAct(t('storage.create_failed', 'The bucket could not be created'), () => s3Post('/api/s3/create-bucket', { id: failed }));
    if (!r) return;
    notify(t('s3.bucket_created', 'Bucket created.'));
    connect(failed);
  };
  return html`<div class="s3-state failed" role="alert">
    <p class="error-text">${t('storage.connect_failed', 'Connecting failed: {error}', { error: state.error })}</p>
    ${state.missing && profile && html`<p>${t('s3.bucket_missing', 'Bucket “{bucket}” doesn\'t exist yet.', { bucket: text(profile.bucket) })}</p>
      <button type="button" class="primary" onClick=${create}>${t('s3.create_bucket', 'Create “{bucket}”', { bucket: text(profile.bucket) })}</button>`}
  </div>`;
}

function ConnectionRow({ p, state, webSeed, onEdit, onDelete }) {
  const connected = state?.connectedId === p.id;
  const brand = BRAND.test(text(p.brand)) ? p.brand : '#6b7280';
  const startConnect = () => {
    storage.set({ lastConnect: p.id });
    connect(p.id);
  };
  const disconnect = async () => {
    await storageAct(t('storage.disconnect_failed', 'Disconnecting failed'), () => s3Post('/api/s3/disconnect', {}));
    loadState();
  };
  const locked = frame.get().settingsLocked;
  return html`<li class=${'s3-profile' + (connected ? ' connected' : '')} data-id=${p.id}>
    <span class="brand-dot" style=${{ background: brand }} aria-hidden="true"></span>
    <div class="s3-profile-text">
      <span class="name">${text(p.name)}</span>
      <span class="muted small">${text(p.providerName)}${p.bucket ? ' · ' : ''}${text(p.bucket)}</span>
      ${connected && html`<span class="badge">${t('storage.connected_badge', 'connected')}</span>`}
      ${webSeed && html`<span class="badge">${t('storage.web_seed_badge', 'web seeds')}</span>`}
    </div>
    <div class="row-actions">
      ${connected
        ? html`<button type="button" onClick=${disconnect}>${t('storage.disconnect', 'Disconnect')}</button>`
        : html`<button type="button" class="primary" disabled=${state?.connecting && state.connectingId === p.id} onClick=${startConnect}>${t('storage.connect', 'Connect')}</button>`}
      <button type="button" onClick=${onEdit}>${t('storage.edit', 'Edit')}…</button>
      <button type="button" disabled=${locked} aria-pressed=${webSeed ? 'true' : 'false'}
        onClick=${() => saveSetting({ web_seed_s3: webSeed ? '' : p.id })}>${t('storage.use_web_seeds', 'Use for web seeds')}</button>
      <button type="button" class="danger" onClick=${onDelete}>${t('common.delete', 'Delete')}…</button>
    </div>
  </li>`;
}

export function StorageView() {
  const s = useStore(storage);
  const f = useStore(frame);
  const [dialog, setDialog] = useState(null);
  useEffect(() => {
    loadConnections();
    loadState();
    pollStorageTransfers();
  }, []);
  if (!s.loaded) return html`<p class="muted">${t('state.loading', 'Loading…')}</p>`;
  const close = () => setDialog(null);
  const edit = (p) => setDialog(html`<${ConnectionEditor} profile=${p} onClose=${close} />`);
  const remove = (p) => setDialog(html`<${AskDialog} title=${t('s3.remove_integration_title', 'Remove integration?')}
    text=${t('s3.remove_integration_body', 'Files in the storage will not be deleted. The saved connection and its stored secret will be removed from this device.')}
    buttons=${[
      [t('s3.remove_integration_confirm', 'Remove integration'), async () => {
        close();
        await storageAct(t('storage.delete_failed', 'The connection was not removed'), () => s3Post('/api/s3/delete', { id: p.id }));
        await loadConnections();
        loadState();
      }, true],
      [t('common.cancel', 'Cancel'), close],
    ]} />`);
  const webSeed = text(f.settings?.web_seed_s3);
  const connected = s.state?.connectedId ? s.profiles.find((p) => p.id === s.state.connectedId) : null;
  return html`<div class="storage-view">
    <h1 class="visually-hidden">${t('nav.storage', 'Storage')}</h1>
    <section class="box s3-connections" aria-labelledby="s3c-title">
      <div class="section-head">
        <h2 id="s3c-title">${t('storage.connections', 'Connections')}</h2>
        <button type="button" onClick=${() => edit(null)}>${t('s3.new_integration_button', '+ New integration')}</button>
      </div>
      ${s.profiles.length === 0
        ? html`<p class="muted">${t('storage.none', 'No storage connection is saved yet.')}</p>`
        : html`<ul class="s3-profiles">${s.profiles.map((p) => html`<${ConnectionRow} key=${p.id} p=${p} state=${s.state}
            webSeed=${webSeed === p.id} onEdit=${() => edit(p)} onDelete=${() => remove(p)} />`)}</ul>`}
      <${ConnectState} state=${s.state} profiles=${s.profiles} />
    </section>
    ${connected && html`<${StorageFiles} key=${connected.id} profile=${connected} />`}
    <${StorageTransfersPanel} />
    ${dialog}
  </div>`;
}
