// Small dialogs the cloud views share: a question with its buttons, a name to type, and a chooser
// of a cloud folder.
import { html, useEffect, useState } from './html.js';
import { t } from './i18n.js';
import { Dialog } from './panels.js';
import { listFolder, showCloudError, sortEntries } from './cloud_api.js';

// buttons: [[label, onClick, primary?], ...]; Escape is the last button's.
export function AskDialog({ title, text, buttons, children }) {
  const last = buttons[buttons.length - 1];
  return html`<${Dialog} title=${title} onEscape=${last[1]} className="ask">
    ${text && html`<p class="ask-text">${text}</p>`}
    ${children}
    <div class="actions">
      ${buttons.map(([label, f, primary], i) => html`<button type="button" key=${i} class=${primary ? 'primary' : ''}
        data-autofocus=${i === 0 ? true : undefined} onClick=${f}>${label}</button>`)}
    </div>
  <//>`;
}

// A name typed whole: OK stays off while it is blank.
export function NameDialog({ title, label, initial, okLabel, onOk, onCancel }) {
  const [name, setName] = useState(initial ?? '');
  const blank = !name.trim();
  return html`<${Dialog} title=${title} onEscape=${onCancel}>
    <form onSubmit=${(e) => { e.preventDefault(); if (!blank) onOk(name.trim()); }}>
      <label class="field"><span>${label}</span>
        <input type="text" value=${name} data-autofocus spellcheck="false" onInput=${(e) => setName(e.currentTarget.value)} />
      </label>
      <div class="actions">
        <button type="submit" class="primary" disabled=${blank}>${okLabel ?? t('common.ok', 'OK')}</button>
        <button type="button" onClick=${onCancel}>${t('common.cancel', 'Cancel')}</button>
      </div>
    </form>
  <//>`;
}

// Crumbs of a cloud path: the top, then each folder on the way.
export function Crumbs({ path, onGo, label }) {
  const parts = path ? path.split('/') : [];
  return html`<nav class="crumbs" aria-label=${label}>
    <button type="button" class="link" aria-current=${parts.length ? undefined : 'location'} onClick=${() => onGo('')}>${t('cloud.top', 'My files')}</button>
    ${parts.map((p, i) => html`<span key=${i}><span aria-hidden="true"> / </span><button type="button" class="link"
      aria-current=${i === parts.length - 1 ? 'location' : undefined} onClick=${() => onGo(parts.slice(0, i + 1).join('/'))}>${p}</button></span>`)}
  </nav>`;
}

// Picks a cloud folder by walking down from `start`; onPick gets its path.
export function FolderChooser({ title, okLabel, start, onPick, onCancel }) {
  const [path, setPath] = useState(start ?? '');
  const [folders, setFolders] = useState(null);
  useEffect(() => {
    let live = true;
    setFolders(null);
    (async () => {
      try {
        const entries = await listFolder(path);
        if (live) setFolders(sortEntries(entries).filter((e) => e.isDir).map((e) => e.name));
      } catch (e) {
        if (live) setFolders([]);
        showCloudError(t('cloud.list_failed', 'The folder could not be listed'), e);
      }
    })();
    return () => { live = false; };
  }, [path]);
  return html`<${Dialog} title=${title} onEscape=${onCancel} className="chooser">
    <${Crumbs} path=${path} onGo=${setPath} label=${t('cloud.chooser_where', 'Folder')} />
    ${folders === null ? html`<p class="muted">${t('state.loading', 'Loading…')}</p>`
      : folders.length === 0 ? html`<p class="muted">${t('cloud.no_folders', 'No folders in here.')}</p>`
      : html`<ul class="chooser-list">${folders.map((name) => html`<li key=${name}>
          <button type="button" class="link" onClick=${() => setPath(path ? path + '/' + name : name)}>${name}/</button></li>`)}</ul>`}
    <div class="actions">
      <button type="button" class="primary" onClick=${() => onPick(path)}>${okLabel}</button>
      <button type="button" onClick=${onCancel}>${t('common.cancel', 'Cancel')}</button>
    </div>
  <//>`;
}
