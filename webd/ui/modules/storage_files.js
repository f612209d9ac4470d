// The connected storage's browser: crumbs over one folder at a time (a windowed list), new folder,
// rename of files, delete after a question (a folder with everything below it), uploads through the
// daemon's chooser into the current folder, downloads into the default or a picked folder, the
// transfer settings (parallelism, and the addresses when links are bonded), the speed test and
// autotune; then the transfer table with its per-address figures.
import { html, useEffect, useMemo, useState } from './html.js';
import { post } from './api.js';
import { t } from './i18n.js';
import { formatRate, formatSize, formatDuration } from './format.js';
import { notify, notifyError, WindowedList } from './panels.js';
import { useStore } from './store.js';
import { frame } from './frame_state.js';
import { AskDialog, NameDialog } from './cloud_dialogs.js';
import { formatWhen } from './cloud_api.js';
import { pickedPaths } from './transfers.js';
import { InterfaceChoice } from './interfaces.js';
import {
  clampParallel, joinSub, nameProblem, onStorageTransferEnded, PARALLEL_MAX, PARALLEL_MIN, parentSub,
  pollStorageTransfers, renamedKey, s3Post, showStorageError, storageAct, storageTransfers, transferOptions,
  transferSettings,
} from './storage_api.js';

export const ROW_HEIGHT = 44;
const text = (v) => (typeof v === 'string' ? v : '');

function useListing(sub) {
  const [state, setState] = useState({ sub, entries: null });
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const r = await s3Post('/api/s3/list', { prefix: sub });
        const entries = Array.isArray(r.entries)
          ? r.entries.filter((e) => e && typeof e.key === 'string' && typeof e.name === 'string' && typeof e.isDir === 'boolean')
          : [];
        if (live) setState({ sub, entries });
      } catch (e) {
        if (!live) return;
        setState({ sub, entries: [] });
        showStorageError(t('storage.list_failed', 'The folder could not be listed'), e);
      }
    })();
    return () => { live = false; };
  }, [sub, round]);
  useEffect(() => onStorageTransferEnded((e) => e.uploading && setRound((n) => n + 1)), []);
  return [state.sub === sub ? state.entries : null, () => setRound((n) => n + 1)];
}

function Crumbs({ top, sub, onGo }) {
  const parts = sub ? sub.split('/') : [];
  return html`<nav class="crumbs" aria-label=${t('storage.where', 'Folder')}>
    <button type="button" class="link" aria-current=${parts.length ? undefined : 'location'} onClick=${() => onGo('')}>${top}</button>
    ${parts.map((p, i) => html`<span key=${i}><span aria-hidden="true"> / </span><button type="button" class="link"
      aria-current=${i === parts.length - 1 ? 'location' : undefined} onClick=${() => onGo(parts.slice(0, i + 1).join('/'))}>${p}</button></span>`)}
  </nav>`;
}

// A name for a new folder or a renamed file: one that could not be one is refused as typed.
const NAME_PROBLEMS = {
  's3.err_object_name': () => t('s3.err_object_name', 'Enter a name.'),
  's3.err_path_dots': () => t('s3.err_path_dots', 'Use a folder name without “.” or “..”.'),
  's3.err_object_name_characters': () => t('s3.err_object_name_characters', 'Use a single name without “/” or “\\”.'),
};
function ItemNameDialog({ title, initial, okLabel, onOk, onCancel }) {
  return html`<${NameDialog} title=${title} label=${t('storage.name', 'Name')} initial=${initial} okLabel=${okLabel} onCancel=${onCancel}
    onOk=${(name) => {
      const p = nameProblem(name);
      if (p) notify(NAME_PROBLEMS[p](), 'error');
      else onOk(name);
    }} />`;
}

function DownloadDialog({ entry, onStart, onClose }) {
  const [dest, setDest] = useState('');
  const pick = async () => {
    try {
      const [first] = pickedPaths(await post('/api/pick', { kind: 'folders' }));
      if (first) setDest(first);
    } catch (e) {
      if (e.kind === 'refused' || e.kind === 'notJson') notifyError(t('send.pick_failed', 'Choosing failed'), e);
    }
  };
  return html`<${AskDialog} title=${t('cloud.download_title', 'Download “{name}”', { name: entry.name })}
    buttons=${[[t('cloud.download', 'Download'), () => onStart(dest), true], [t('common.cancel', 'Cancel'), onClose]]}>
    <p class="dest"><span class="muted">${t('cloud.download_into', 'Into:')} </span>
      <span class="dest-path">${dest || t('cloud.default_folder', 'the download folder')}</span></p>
    <div class="actions"><button type="button" onClick=${pick}>${t('send.choose_folder', 'Choose folder…')}</button></div>
  <//>`;
}

function TransferSettings({ multiconnect }) {
  const s = useStore(transferSettings);
  const [probe, setProbe] = useState(null);
  const [running, setRunning] = useState(false);
  const speedtest = async () => {
    setRunning(true);
    const r = await storageAct(t('storage.speedtest_failed', 'The speed test failed'), () => s3Post('/api/s3/speedtest', {}));
    setRunning(false);
    if (r) setProbe({ up: r.upBps, down: r.downBps });
  };
  const autotune = async () => {
    setRunning(true);
    const r = await storageAct(t('storage.autotune_failed', 'Autotune failed'), () => s3Post('/api/s3/autotune', {}));
    setRunning(false);
    if (r && typeof r.recommended === 'number') {
      transferSettings.set({ parallelism: clampParallel(r.recommended) });
      setProbe({ recommended: clampParallel(r.recommended) });
    }
  };
  return html`<section class="s3-settings" aria-labelledby="s3s-title">
    <h3 id="s3s-title">${t('storage.transfer_settings', 'Transfer settings and speed')}</h3>
    <label class="field s3-parallel"><span>${t('storage.parallelism', 'Parallel requests ({min}–{max})', { min: PARALLEL_MIN, max: PARALLEL_MAX })}</span>
      <input type="number" min=${PARALLEL_MIN} max=${PARALLEL_MAX} step="1" value=${s.parallelism}
        onInput=${(e) => transferSettings.set({ parallelism: e.currentTarget.value })}
        onBlur=${(e) => transferSettings.set({ parallelism: clampParallel(e.currentTarget.value) })} /></label>
    ${multiconnect && html`<${InterfaceChoice} label=${t('web.ifaces', 'Addresses to bond')} chosen=${s.interfaces}
      onChange=${(interfaces) => transferSettings.set({ interfaces })} />`}
    <div class="actions">
      <button type="button" disabled=${running} onClick=${speedtest}>${t('storage.speedtest', 'Speed test')}</button>
      <button type="button" disabled=${running} onClick=${autotune}>${t('storage.autotune', 'Autotune')}</button>
    </div>
    ${running && html`<p class="muted" role="status">${t('storage.measuring', 'Measuring…')}</p>`}
    ${probe && probe.recommended === undefined && html`<p class="s3-probe">${t('storage.speed_result', 'Up {up}, down {down}', {
      up: formatRate(Number(probe.up)), down: formatRate(Number(probe.down)) })}</p>`}
    ${probe && probe.recommended !== undefined && html`<p class="s3-probe">${t('storage.autotune_result', 'Autotune recommends {n} parallel requests.', { n: probe.recommended })}</p>`}
  </section>`;
}

export function StorageFiles({ profile }) {
  const [sub, setSub] = useState('');
  const [entries, refresh] = useListing(sub);
  const [dialog, setDialog] = useState(null);
  const [waiting, setWaiting] = useState(0);
  const multiconnect = useStore(frame).settings?.multiconnect === true;
  const close = () => setDialog(null);
  const folderOf = (e) => joinSub(sub, e.name);

  const mkdir = () => setDialog(html`<${ItemNameDialog} title=${t('s3.new_folder', 'New folder')} okLabel=${t('cloud.create', 'Create')}
    onCancel=${close} onOk=${async (name) => {
      close();
      const r = await storageAct(t('cloud.mkdir_failed', 'The folder could not be made'), () => s3Post('/api/s3/mkdir', { sub: joinSub(sub, name) }));
      if (r) notify(t('s3.folder_created', 'Created folder {name}', { name }));
      refresh();
    }} />`);
  const rename = (e) => setDialog(html`<${ItemNameDialog} title=${t('s3.rename_to', 'Rename “{name}” to:', { name: e.name })} initial=${e.name}
    okLabel=${t('s3.rename', 'Rename')} onCancel=${close} onOk=${async (name) => {
      close();
      // Nothing is sent for a name left as it was.
      if (name === e.name) return;
      const r = await storageAct(t('cloud.rename_failed', 'Renaming failed'), () => s3Post('/api/s3/rename', { from: e.key, to: renamedKey(e.key, name) }));
      if (r) notify(t('s3.renamed', 'Renamed to {name}', { name }));
      refresh();
    }} />`);
  const remove = (e) => setDialog(html`<${AskDialog}
    title=${e.isDir ? t('s3.delete_folder_title', 'Delete folder and its contents?') : t('s3.delete_object_title', 'Delete object?')}
    text=${e.isDir ? t('s3.delete_folder_body', 'Every object under this folder prefix will be permanently deleted. This cannot be undone.')
      : t('s3.delete_object_body', 'This object will be permanently deleted. This cannot be undone.')}
    buttons=${[
      [t('common.delete', 'Delete'), async () => {
        close();
        const body = e.isDir ? { sub: folderOf(e), recursive: true } : { key: e.key };
        const r = await storageAct(t('cloud.delete_failed', 'Deleting failed'), () => s3Post('/api/s3/rm', body));
        if (r) notify(e.isDir ? t('s3.deleted_n', 'Deleted {n} object(s)', { n: Number(r.deleted) || 0 }) : t('s3.deleted', 'Deleted {name}', { name: e.name }));
        refresh();
      }, true],
      [t('common.cancel', 'Cancel'), close],
    ]}><p class="name">${e.name}</p><//>`);
  const download = (e) => setDialog(html`<${DownloadDialog} entry=${e} onClose=${close} onStart=${async (destDir) => {
    close();
    const options = await transferOptions(multiconnect);
    const body = e.isDir
      ? { name: e.name, destDir, recursive: true, sub: folderOf(e), ...options }
      : { key: e.key, name: e.name, destDir, ...options };
    const r = await storageAct(t('cloud.download_failed', 'Downloading failed'), () => s3Post('/api/s3/download', body));
    if (r) pollStorageTransfers(r.id);
  }} />`);
  const upload = async (folder) => {
    setWaiting((n) => n + 1);
    const options = await transferOptions(multiconnect);
    const r = await storageAct(t('cloud.upload_failed', 'Uploading failed'), () => s3Post('/api/s3/upload', { sub, folder, ...options }));
    setWaiting((n) => n - 1);
    if (r && !r.cancelled) pollStorageTransfers(r.id);
  };

  const sorted = useMemo(() => entries, [entries]);
  const row = (e) => html`
    ${e.isDir
      ? html`<button type="button" class="link name" onClick=${() => setSub(folderOf(e))}>${e.name}</button>`
      : html`<span class="name">${e.name}</span>`}
    <span class="size">${e.isDir ? '' : formatSize(e.size)}</span>
    <span class="when muted">${e.isDir ? '' : formatWhen(e.modified)}</span>
    <span class="row-actions">
      <button type="button" aria-label=${t('storage.download_named', 'Download {name}', { name: e.name })} onClick=${() => download(e)}>${t('cloud.download', 'Download')}</button>
      ${!e.isDir && html`<button type="button" aria-label=${t('storage.rename_named', 'Rename {name}', { name: e.name })} onClick=${() => rename(e)}>${t('s3.rename', 'Rename')}</button>`}
      <button type="button" class="danger" aria-label=${t('storage.delete_named', 'Delete {name}', { name: e.name })} onClick=${() => remove(e)}>${t('common.delete', 'Delete')}</button>
    </span>`;
  return html`<section class="box s3-files" aria-labelledby="s3f-title">
    <h2 id="s3f-title">${text(profile.name)}</h2>
    <${Crumbs} top=${text(profile.bucket) || text(profile.name)} sub=${sub} onGo=${setSub} />
    <div class="row-buttons">
      ${sub && html`<button type="button" onClick=${() => setSub(parentSub(sub))}>${t('cloud.up', 'Up')}</button>`}
      <button type="button" onClick=${mkdir}>${t('s3.new_folder', 'New folder')}…</button>
      <button type="button" onClick=${() => upload(false)}>${t('cloud.upload_files', 'Upload files…')}</button>
      <button type="button" onClick=${() => upload(true)}>${t('cloud.upload_folder', 'Upload a folder…')}</button>
      <button type="button" onClick=${refresh}>${t('s3.refresh', 'Refresh')}</button>
    </div>
    ${waiting > 0 && html`<p class="muted chooser-open" role="status">${t('cloud.chooser_open', 'Choose what to upload in the window that opened on your desktop…')}</p>`}
    ${sorted === null ? html`<p class="muted">${t('state.loading', 'Loading…')}</p>`
      : sorted.length === 0 ? html`<p class="muted empty-folder">${t('s3.empty_body', 'Upload a file or create a folder to get started.')}</p>`
      : html`<${WindowedList} items=${sorted} rowHeight=${ROW_HEIGHT} height=${440} row=${row} label=${t('storage.objects', 'Objects')} />`}
    <${TransferSettings} multiconnect=${multiconnect} />
    ${dialog}
  </section>`;
}

// ---- Transfers ----------------------------------------------------------------------------------

async function cancel(id) {
  await storageAct(t('cloud.cancel_failed', 'Cancelling failed'), () => s3Post('/api/s3/cancel', { id }));
  pollStorageTransfers();
}
async function cancelAll() {
  await storageAct(t('cloud.cancel_failed', 'Cancelling failed'), () => s3Post('/api/s3/cancel-all', {}));
  pollStorageTransfers();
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
      <span class="name">${text(e.label)}</span>
      ${e.active && html`<button type="button" onClick=${() => cancel(e.id)}>${t('common.cancel', 'Cancel')}</button>`}
    </div>
    <progress max=${total > 0 ? total : 1} value=${total > 0 ? done : e.active ? undefined : 1} aria-label=${text(e.label)}></progress>
    <div class="ct-figures muted">
      ${percent !== null && html`<span class="ct-percent">${percent} %</span>`}
      <span>${formatSize(done)}${total > 0 ? ' / ' + formatSize(total) : ''}</span>
      ${e.active && html`<span class="ct-rate">${formatRate(e.bytesPerSec)}</span>`}
      ${e.active && eta && html`<span class="ct-eta">${t('common.eta', 'ETA')} ${eta}</span>`}
    </div>
    ${final && html`<p class=${'ct-final' + (e.error ? ' error-text' : '')}>${final}</p>`}
  </li>`;
}

export function StorageTransfersPanel() {
  const { list, perNic } = useStore(storageTransfers);
  if (!list.length) return null;
  const running = list.some((e) => e.active);
  return html`<section class="box s3-transfers" aria-labelledby="s3t-title">
    <div class="section-head">
      <h2 id="s3t-title">${t('s3.transfers_n', 'Transfers ({n})', { n: list.length })}</h2>
      ${running && html`<button type="button" onClick=${cancelAll}>${t('s3.cancel_all', 'Cancel all')}</button>`}
    </div>
    <ul class="ct-list">${list.map((e) => html`<${Row} key=${e.id} e=${e} />`)}</ul>
    ${perNic.length > 0 && html`<div class="table-wrap"><table class="receivers per-nic">
      <caption>${t('storage.per_address', 'By local address')}</caption>
      <thead><tr><th>${t('storage.address', 'Address')}</th><th>${t('storage.bytes', 'Bytes')}</th><th>${t('storage.rate', 'Rate')}</th></tr></thead>
      <tbody>${perNic.map((n) => html`<tr key=${n.ip}><td>${n.ip}</td><td>${formatSize(Number(n.bytes))}</td><td>${formatRate(Number(n.bps))}</td></tr>`)}</tbody>
    </table></div>`}
  </section>`;
}
