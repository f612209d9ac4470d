// Packages received through portals: a feed of what arrived since a cursor this page keeps for
// its session, and one portal's own list. A package opens in Files, and is deleted through its
// own record's folder, never one typed.
import { html, useEffect, useState } from './html.js';
import { t } from './i18n.js';
import { formatSize } from './format.js';
import { AskDialog } from './cloud_dialogs.js';
import { cloudAct, cloudGet, cloudPost, formatWhen, openCloudFolder } from './cloud_api.js';
import { createStore, useStore } from './store.js';

// cursor: the hub's `now` of the last feed read; list: every package read since the page loaded;
// arrivals: how many reads brought new or changed packages, for the views whose figures they change.
export const packageFeed = createStore({ cursor: 0, list: null, arrivals: 0 });

const valid = (p) => p && typeof p.id === 'string';

export async function loadFeed() {
  const { cursor } = packageFeed.get();
  const r = await cloudAct(t('package.list_failed', 'The packages could not be read'), () => cloudGet('/api/cloud/portals/packages?since=' + encodeURIComponent(cursor)));
  if (!r) {
    if (packageFeed.get().list === null) packageFeed.set({ list: [] });
    return;
  }
  const fresh = Array.isArray(r.packages) ? r.packages.filter(valid) : [];
  packageFeed.set((s) => {
    const byId = new Map((s.list ?? []).map((p) => [p.id, p]));
    for (const p of fresh) byId.set(p.id, p);
    return {
      cursor: typeof r.now === 'number' ? r.now : s.cursor,
      list: [...byId.values()].sort((a, b) => (b.createdAt ?? 0) - (a.createdAt ?? 0)),
      arrivals: s.arrivals + (fresh.length ? 1 : 0),
    };
  });
}

function forget(id) {
  packageFeed.set((s) => ({ ...s, list: (s.list ?? []).filter((p) => p.id !== id) }));
}

const STATUS = {
  uploading: () => t('package.uploading', 'arriving'),
  complete: () => t('package.complete', 'complete'),
  abandoned: () => t('package.abandoned', 'abandoned'),
};

function fileFigures(files, bytes) {
  const size = formatSize(bytes);
  return files === 1 ? t('request.notif_body_one', '1 file, {size}', { size }) : t('request.notif_body', '{n} files, {size}', { n: files ?? 0, size });
}

function PackageRow({ p, onDelete }) {
  const folder = typeof p.path === 'string' && p.path ? p.path : null;
  return html`<li class="package" data-id=${p.id}>
    <div class="package-head">
      <span class="name">${p.sender ?? t('package.anonymous', 'anonymous')}</span>
      <span class="badge">${(STATUS[p.status] ?? (() => t('package.other', 'unknown')))()}</span>
    </div>
    <div class="muted small">
      ${p.packageName ? html`<span class="package-name">${p.packageName}</span>${' · '}` : ''}${[
        p.portalName ?? '', fileFigures(p.files, p.bytes), formatWhen(p.createdAt),
      ].join(' · ')}
    </div>
    ${typeof p.message === 'string' && p.message && html`<p class="package-message">${p.message}</p>`}
    <div class="row-actions">
      ${folder && html`<button type="button" onClick=${() => openCloudFolder(folder)}>${t('package.open', 'Open in Files')}</button>`}
      <button type="button" class="danger" onClick=${() => onDelete(p)}>${t('common.delete', 'Delete')}…</button>
    </div>
  </li>`;
}

function usePackageDelete(after) {
  const [dialog, setDialog] = useState(null);
  const close = () => setDialog(null);
  const ask = (p) => setDialog(html`<${AskDialog} title=${t('package.delete_title', 'Delete the package?')}
    text=${p.path ? t('package.delete_text', 'The package and its folder with everything in it are deleted.') : t('package.delete_record', 'The package is taken off the list.')}
    buttons=${[[t('common.delete', 'Delete'), async () => {
      close();
      const r = await cloudAct(t('package.delete_failed', 'The package could not be deleted'), () => cloudPost('/api/cloud/portals/package-delete', { id: p.id, path: p.path ?? '' }));
      if (r) after(p);
    }, true], [t('common.cancel', 'Cancel'), close]]} />`);
  return [ask, dialog];
}

function PackageList({ list, onDelete }) {
  if (list === null) return html`<p class="muted">${t('state.loading', 'Loading…')}</p>`;
  if (!list.length) return html`<p class="muted">${t('package.none', 'No packages yet.')}</p>`;
  return html`<ul class="package-list">${list.map((p) => html`<${PackageRow} key=${p.id} p=${p} onDelete=${onDelete} />`)}</ul>`;
}

// One portal's packages, asked of the hub each time it opens.
export function PortalPackages({ token }) {
  const [list, setList] = useState(null);
  const load = async () => {
    const r = await cloudAct(t('package.list_failed', 'The packages could not be read'), () => cloudPost('/api/cloud/portals/packages', { token }));
    setList(Array.isArray(r?.packages) ? r.packages.filter(valid) : []);
  };
  const [ask, dialog] = usePackageDelete((p) => { forget(p.id); load(); });
  useEffect(() => { load(); }, [token]);
  return html`<div class="portal-package-list"><${PackageList} list=${list} onDelete=${ask} />${dialog}</div>`;
}

export function PackagesView() {
  const { list } = useStore(packageFeed);
  const [ask, dialog] = usePackageDelete((p) => forget(p.id));
  useEffect(() => { loadFeed(); }, []);
  return html`<section class="box packages" aria-labelledby="pk-title">
    <div class="section-head">
      <h2 id="pk-title">${t('package.title', 'Received packages')}</h2>
      <button type="button" onClick=${loadFeed}>${t('cloud.refresh', 'Refresh')}</button>
    </div>
    <${PackageList} list=${list} onDelete=${ask} />
    ${dialog}
  </section>`;
}
