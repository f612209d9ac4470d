// The cloud file browser: crumbs over one folder at a time (folders first, drawn as a windowed
// list), new folder, rename, delete, move and copy (false first, then "Replace?"), uploads chosen
// on the desktop with their confirmation, and downloads into the default or a picked folder.
import { html, useEffect, useMemo, useState } from './html.js';
import { post } from './api.js';
import { t } from './i18n.js';
import { formatSize } from './format.js';
import { Menu, notify, notifyError, WindowedList } from './panels.js';
import { useStore } from './store.js';
import {
  baseName, cloudAct, cloudNav, cloudPost, formatWhen, isConflict, joinPath, listFolder, showCloudError, sortEntries,
} from './cloud_api.js';
import { AskDialog, Crumbs, FolderChooser, NameDialog } from './cloud_dialogs.js';
import { onTransferEnded, pollCloudTransfers } from './cloud_transfers.js';
import { pickedPaths } from './transfers.js';
import { ShareDialog } from './shares.js';

export const ROW_HEIGHT = 44;

function parentOf(path) {
  const at = path.lastIndexOf('/');
  return at < 0 ? '' : path.slice(0, at);
}

// ---- Move and copy ------------------------------------------------------------------------------

// Sends the move or copy with overwrite false; a conflict asks before the same request goes again
// with true.
const MOVE_COPY = { move: '/api/cloud/move', copy: '/api/cloud/copy' };

function useMoveCopy(refresh) {
  const [ask, setAsk] = useState(null);
  const send = async (op, body, heading = null) => {
    try {
      await cloudPost(MOVE_COPY[op], body);
      refresh();
    } catch (e) {
      if (isConflict(e) && !body.overwrite) {
        setAsk({ op, body, heading });
        return;
      }
      showCloudError(heading ?? (op === 'move' ? t('cloud.move_failed', 'Moving failed') : t('cloud.copy_failed', 'Copying failed')), e);
    }
  };
  const dialog = ask && html`<${AskDialog} title=${t('cloud.replace_title', 'Replace?')}
    text=${t('cloud.replace_text', '“{name}” is already there. Replace it?', { name: baseName(ask.body.to) })}
    buttons=${[
      [t('cloud.replace', 'Replace'), () => { const a = ask; setAsk(null); send(a.op, { ...a.body, overwrite: true }, a.heading); }, true],
      [t('common.cancel', 'Cancel'), () => setAsk(null)],
    ]} />`;
  return [send, dialog];
}

// ---- Upload -------------------------------------------------------------------------------------

function UploadConfirm({ conflicts, onConfirm, onCancel }) {
  return html`<${AskDialog} title=${t('cloud.upload_confirm_title', 'Replace files in the cloud?')}
    text=${t('cloud.upload_confirm_text', 'These names are taken in this folder. Uploading replaces them.')}
    buttons=${[[t('cloud.upload_confirm', 'Upload and replace'), onConfirm, true], [t('common.cancel', 'Cancel'), onCancel]]}>
    <ul class="conflicts">${conflicts.map((c, i) => html`<li key=${i}>
      <span class="name">${typeof c.name === 'string' ? c.name : ''}</span>
      <span class="muted"> · ${formatSize(c.size)} · ${formatWhen(c.modified)}</span></li>`)}</ul>
  <//>`;
}

// ---- Download -----------------------------------------------------------------------------------

function DownloadDialog({ entry, path, onClose }) {
  const [dest, setDest] = useState('');
  const [zip, setZip] = useState(false);
  const [exists, setExists] = useState(null);
  const start = async (mode) => {
    const body = { path, name: entry.name, dir: entry.isDir, destDir: dest, zip: entry.isDir && zip, mode };
    const r = await cloudAct(t('cloud.download_failed', 'Downloading failed'), () => cloudPost('/api/cloud/download', body));
    if (r?.needsConfirm) {
      setExists({ name: typeof r.name === 'string' ? r.name : entry.name, size: r.size });
      return;
    }
    if (r && typeof r.id === 'string') pollCloudTransfers(r.id);
    onClose();
  };
  const pick = async () => {
    try {
      const [first] = pickedPaths(await post('/api/pick', { kind: 'folders' }));
      if (first) setDest(first);
    } catch (e) {
      if (e.kind === 'refused' || e.kind === 'notJson') notifyError(t('send.pick_failed', 'Choosing failed'), e);
    }
  };
  if (exists)
    return html`<${AskDialog} title=${t('cloud.exists_title', 'The name is taken')}
      text=${t('cloud.exists_text', '“{name}” ({size}) is already in that folder.', { name: exists.name, size: formatSize(exists.size) })}
      buttons=${[
        [t('cloud.replace', 'Replace'), () => start('replace'), true],
        [t('cloud.keep_both', 'Keep both'), () => start('keepboth')],
        [t('common.cancel', 'Cancel'), onClose],
      ]} />`;
  return html`<${AskDialog} title=${t('cloud.download_title', 'Download “{name}”', { name: entry.name })}
    buttons=${[[t('cloud.download', 'Download'), () => start(''), true], [t('common.cancel', 'Cancel'), onClose]]}>
    <p class="dest"><span class="muted">${t('cloud.download_into', 'Into:')} </span>
      <span class="dest-path">${dest || t('cloud.default_folder', 'the download folder')}</span></p>
    <div class="actions"><button type="button" onClick=${pick}>${t('send.choose_folder', 'Choose folder…')}</button></div>
    ${entry.isDir && html`<label class="check"><input type="checkbox" checked=${zip} onChange=${(e) => setZip(e.currentTarget.checked)} />
      <span>${t('cloud.as_zip', 'As one zip archive')}</span></label>`}
  <//>`;
}

// ---- The browser --------------------------------------------------------------------------------

function useFolder(path) {
  const [state, setState] = useState({ path, entries: null });
  const [round, setRound] = useState(0);
  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const entries = await listFolder(path);
        if (live) setState({ path, entries });
      } catch (e) {
        if (!live) return;
        setState({ path, entries: [] });
        showCloudError(t('cloud.list_failed', 'The folder could not be listed'), e);
      }
    })();
    return () => { live = false; };
  }, [path, round]);
  useEffect(() => onTransferEnded((e) => e.uploading && setRound((n) => n + 1)), []);
  return [state.path === path ? state.entries : null, () => setRound((n) => n + 1)];
}

export function CloudFiles() {
  const { path } = useStore(cloudNav);
  const [entries, refresh] = useFolder(path);
  const sorted = useMemo(() => (entries ? sortEntries(entries) : null), [entries]);
  const [dialog, setDialog] = useState(null);
  const [waiting, setWaiting] = useState(0);
  const [moveCopy, replaceDialog] = useMoveCopy(refresh);
  const go = (p) => cloudNav.set({ path: p });
  const close = () => setDialog(null);
  const itemPath = (e) => joinPath(path, e.name);

  const mkdir = () => setDialog(html`<${NameDialog} title=${t('cloud.new_folder', 'New folder')} label=${t('cloud.name', 'Name')}
    okLabel=${t('cloud.create', 'Create')} onCancel=${close}
    onOk=${async (name) => { close(); await cloudAct(t('cloud.mkdir_failed', 'The folder could not be made'), () => cloudPost('/api/cloud/mkdir', { path: joinPath(path, name) })); refresh(); }} />`);
  // The hub's rename takes one file; a folder keeps everything below it only through a folder move.
  const renameTo = async (e, name) => {
    const failed = t('cloud.rename_failed', 'Renaming failed');
    const body = { from: itemPath(e), to: joinPath(path, name) };
    if (e.isDir) return moveCopy('move', { ...body, dir: true, overwrite: false }, failed);
    await cloudAct(failed, () => cloudPost('/api/cloud/rename', body));
    refresh();
  };
  const rename = (e) => setDialog(html`<${NameDialog} title=${t('cloud.rename', 'Rename')} label=${t('cloud.name', 'Name')}
    initial=${e.name} okLabel=${t('cloud.rename', 'Rename')} onCancel=${close}
    onOk=${(name) => { close(); renameTo(e, name); }} />`);
  const remove = (e) => setDialog(html`<${AskDialog} title=${t('cloud.delete_title', 'Delete?')}
    text=${e.isDir ? t('cloud.delete_folder_text', 'Delete the folder “{name}” with everything in it?', { name: e.name })
      : t('cloud.delete_file_text', 'Delete “{name}”?', { name: e.name })}
    buttons=${[
      [t('common.delete', 'Delete'), async () => { close(); await cloudAct(t('cloud.delete_failed', 'Deleting failed'), () => cloudPost('/api/cloud/rm', { path: itemPath(e), dir: e.isDir })); refresh(); }, true],
      [t('common.cancel', 'Cancel'), close],
    ]} />`);
  const moveOrCopy = (op, e) => setDialog(html`<${FolderChooser}
    title=${op === 'move' ? t('cloud.move_title', 'Move “{name}” to…', { name: e.name }) : t('cloud.copy_title', 'Copy “{name}” to…', { name: e.name })}
    okLabel=${op === 'move' ? t('cloud.move_here', 'Move here') : t('cloud.copy_here', 'Copy here')} start=${path} onCancel=${close}
    onPick=${(dest) => { close(); moveCopy(op, { from: itemPath(e), to: joinPath(dest, e.name), dir: e.isDir, overwrite: false }); }} />`);
  const download = (e) => setDialog(html`<${DownloadDialog} entry=${e} path=${itemPath(e)} onClose=${close} />`);
  const share = (e) => setDialog(html`<${ShareDialog} create=${{ path: itemPath(e), dir: e.isDir, name: e.name }} onClose=${close} />`);

  const upload = async (folder) => {
    // The daemon opens one chooser at a time and refuses a second request in its own words.
    setWaiting((n) => n + 1);
    const r = await cloudAct(t('cloud.upload_failed', 'Uploading failed'), () => cloudPost('/api/cloud/upload', { path, folder }));
    setWaiting((n) => n - 1);
    if (!r || r.cancelled) return;
    if (r.needsConfirm && typeof r.confirmToken === 'string') {
      const conflicts = Array.isArray(r.conflicts) ? r.conflicts : [];
      setDialog(html`<${UploadConfirm} conflicts=${conflicts} onCancel=${close} onConfirm=${async () => {
        close();
        const c = await cloudAct(t('cloud.upload_failed', 'Uploading failed'), () => cloudPost('/api/cloud/upload-confirm', { token: r.confirmToken }));
        if (c) pollCloudTransfers(c.ids);
      }} />`);
      return;
    }
    pollCloudTransfers(r.ids);
  };

  const row = (e) => html`
    ${e.isDir
      ? html`<button type="button" class="link name" onClick=${() => go(itemPath(e))}>${e.name}</button>`
      : html`<span class="name">${e.name}</span>`}
    <span class="size">${e.isDir ? '' : formatSize(e.size)}</span>
    <span class="when muted">${formatWhen(e.modified)}</span>
    <${Menu} label=${t('cloud.actions', 'Actions')}>
      <button type="button" onClick=${() => download(e)}>${t('cloud.download', 'Download')}…</button>
      <button type="button" onClick=${() => share(e)}>${t('cloud.share', 'Share link')}…</button>
      <button type="button" onClick=${() => rename(e)}>${t('cloud.rename', 'Rename')}…</button>
      <button type="button" onClick=${() => moveOrCopy('move', e)}>${t('cloud.move', 'Move')}…</button>
      <button type="button" onClick=${() => moveOrCopy('copy', e)}>${t('cloud.copy', 'Copy')}…</button>
      <button type="button" class="danger" onClick=${() => remove(e)}>${t('common.delete', 'Delete')}…</button>
    <//>`;

  return html`<section class="box cloud-files" aria-labelledby="cf-title">
    <h2 id="cf-title" class="visually-hidden">${t('cloud.files', 'Files')}</h2>
    <${Crumbs} path=${path} onGo=${go} label=${t('cloud.where', 'Where you are')} />
    <div class="row-buttons">
      ${path && html`<button type="button" onClick=${() => go(parentOf(path))}>${t('cloud.up', 'Up')}</button>`}
      <button type="button" onClick=${mkdir}>${t('cloud.new_folder', 'New folder')}…</button>
      <button type="button" onClick=${() => upload(false)}>${t('cloud.upload_files', 'Upload files…')}</button>
      <button type="button" onClick=${() => upload(true)}>${t('cloud.upload_folder', 'Upload a folder…')}</button>
      <button type="button" onClick=${refresh}>${t('cloud.refresh', 'Refresh')}</button>
    </div>
    ${waiting > 0 && html`<p class="muted chooser-open" role="status">${t('cloud.chooser_open', 'Choose what to upload in the window that opened on your desktop…')}</p>`}
    ${sorted === null ? html`<p class="muted">${t('state.loading', 'Loading…')}</p>`
      : sorted.length === 0 ? html`<p class="muted empty-folder">${t('cloud.empty_folder', 'This folder is empty.')}</p>`
      : html`<${WindowedList} items=${sorted} rowHeight=${ROW_HEIGHT} height=${440} row=${row} label=${t('cloud.files', 'Files')} />`}
    ${dialog}
    ${replaceDialog}
  </section>`;
}
