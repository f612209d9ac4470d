// Upload portals: the list with each one's open or closed state and why, the dialog that creates
// or changes one, enable and disable, duplicate (the copy's address shown) and delete.
import { Fragment, html, useEffect, useState } from './html.js';
import { t } from './i18n.js';
import { formatSize } from './format.js';
import { Dialog, notify } from './panels.js';
import { AskDialog } from './cloud_dialogs.js';
import { cloudAct, cloudGet, cloudPost, formatWhen } from './cloud_api.js';
import { createStore, useStore } from './store.js';
import { copyText, LinkText, wholeNumber } from './shares.js';
import { packageFeed, PortalPackages } from './packages.js';

const DAY = 86400;
const MB = 1000000;
export const portalsList = createStore({ list: null, now: 0 });

export async function loadPortals() {
  const r = await cloudAct(t('portal.list_failed', 'The portals could not be read'), () => cloudGet('/api/cloud/portals'));
  portalsList.set({
    list: Array.isArray(r?.portals) ? r.portals.filter((p) => p && typeof p.token === 'string') : [],
    now: typeof r?.now === 'number' ? r.now : 0,
  });
}

// Why a portal is closed: switched off, revoked, or past its expiry at the daemon's `now`.
export function closedReason(p, now) {
  if (p.open === true) return null;
  if (p.revoked) return 'revoked';
  if (!p.enabled) return 'disabled';
  if (typeof p.expiresAt === 'number' && p.expiresAt <= now) return 'expired';
  return 'closed';
}

const REASONS = {
  revoked: () => t('portal.revoked', 'closed: revoked'),
  disabled: () => t('portal.disabled', 'closed: switched off'),
  expired: () => t('portal.expired', 'closed: expired'),
  closed: () => t('portal.closed', 'closed'),
};

const mbText = (bytes) => (typeof bytes === 'number' && bytes > 0 ? String(Math.round(bytes / MB)) : '');

// portal: the one to change; none for a new one.
function PortalDialog({ portal, onClose }) {
  const [f, setF] = useState({
    name: portal?.name ?? '', destPath: portal?.destPath ?? '', message: portal?.message ?? '', password: '',
    requireEmail: !!portal?.requireEmail, notifyEmails: portal?.notifyEmails ?? '', days: '',
    maxPackage: mbText(portal?.maxPackageBytes), maxDaily: mbText(portal?.maxDailyBytes),
  });
  const field = (k) => (e) => setF({ ...f, [k]: e.currentTarget.type === 'checkbox' ? e.currentTarget.checked : e.currentTarget.value });
  const blank = !f.name.trim();
  const save = async () => {
    const days = wholeNumber(f.days);
    const pkg = wholeNumber(f.maxPackage);
    const daily = wholeNumber(f.maxDaily);
    const body = { name: f.name.trim(), destPath: f.destPath, message: f.message, requireEmail: f.requireEmail, notifyEmails: f.notifyEmails };
    if (f.password) body.password = f.password;
    if (days !== null) body.expiresSecs = days * DAY;
    body.maxPackageBytes = pkg !== null ? pkg * MB : 0;
    body.maxDailyBytes = daily !== null ? daily * MB : 0;
    const r = portal
      ? await cloudAct(t('portal.update_failed', 'The portal could not be changed'), () => cloudPost('/api/cloud/portals/update', { ...body, token: portal.token }))
      : await cloudAct(t('portal.create_failed', 'The portal could not be made'), () => cloudPost('/api/cloud/portals/create', body));
    if (!r) return;
    loadPortals();
    onClose();
  };
  return html`<${Dialog} title=${portal ? t('portal.edit_title', 'Change the portal “{name}”', { name: portal.name ?? '' }) : t('portal.create_title', 'New upload portal')}
    onEscape=${onClose} className="portal-dialog">
    <form onSubmit=${(e) => { e.preventDefault(); if (!blank) save(); }}>
      <label class="field"><span>${t('portal.name', 'Name')}</span><input type="text" value=${f.name} data-autofocus onInput=${field('name')} /></label>
      <label class="field"><span>${t('portal.dest', 'Cloud folder the packages go into')}</span><input type="text" value=${f.destPath} onInput=${field('destPath')} /></label>
      <label class="field"><span>${t('portal.message', 'Message to senders')}</span><textarea rows="2" value=${f.message} onInput=${field('message')}></textarea></label>
      <label class="field"><span>${portal ? t('share.new_password', 'New password (blank: unchanged)') : t('share.password', 'Password (optional)')}</span>
        <input type="password" autocomplete="new-password" value=${f.password} onInput=${field('password')} /></label>
      <label class="check"><input type="checkbox" checked=${f.requireEmail} onChange=${field('requireEmail')} /><span>${t('portal.require_email', 'Senders must give their e-mail address')}</span></label>
      <label class="field"><span>${t('portal.notify', 'Tell these addresses about new packages (comma-separated)')}</span><input type="text" value=${f.notifyEmails} onInput=${field('notifyEmails')} /></label>
      <div class="pair">
        <label class="field"><span>${portal ? t('share.days_edit', 'Expires in days (0: never, blank: unchanged)') : t('share.days', 'Expires after days (blank: never)')}</span>
          <input type="text" inputmode="numeric" value=${f.days} onInput=${field('days')} /></label>
        <label class="field"><span>${t('portal.max_package', 'Largest package in MB (blank: no limit)')}</span>
          <input type="text" inputmode="numeric" value=${f.maxPackage} onInput=${field('maxPackage')} /></label>
        <label class="field"><span>${t('portal.max_daily', 'Bytes a day in MB (blank: no limit)')}</span>
          <input type="text" inputmode="numeric" value=${f.maxDaily} onInput=${field('maxDaily')} /></label>
      </div>
      <div class="actions">
        <button type="submit" class="primary" disabled=${blank}>${portal ? t('share.save', 'Save') : t('portal.create', 'Make the portal')}</button>
        <button type="button" onClick=${onClose}>${t('common.cancel', 'Cancel')}</button>
      </div>
    </form>
  <//>`;
}

function PortalRow({ p, now, act }) {
  const reason = closedReason(p, now);
  return html`<li class=${'portal ' + (reason ? 'portal-closed' : 'portal-open')} data-token=${p.token}>
    <div class="portal-head">
      <span class="name">${p.name ?? ''}</span>
      <span class=${'badge ' + (reason ? 'closed' : 'open')}>${reason ? REASONS[reason]() : t('portal.open', 'open')}</span>
    </div>
    <div class="portal-url"><${LinkText} url=${p.url} /></div>
    <div class="muted small">${t('portal.into', 'Into: {folder}', { folder: p.destPath || '/' })} · <span class="portal-figures">${portalFigures(p.packages, p.bytes)}</span>
      ${typeof p.expiresAt === 'number' && html` · ${t('portal.expires', 'expires {when}', { when: formatWhen(p.expiresAt) })}`}</div>
    <div class="row-actions">
      ${!p.revoked && html`<button type="button" onClick=${() => copyText(p.url ?? '')}>${t('share.copy', 'Copy the link')}</button>
        <button type="button" onClick=${() => act('edit', p)}>${t('share.edit', 'Change…')}</button>
        <button type="button" onClick=${() => act('enable', p)}>${p.enabled ? t('portal.disable', 'Switch off') : t('portal.enable', 'Switch on')}</button>
        <button type="button" onClick=${() => act('duplicate', p)}>${t('portal.duplicate', 'Duplicate')}</button>`}
      <button type="button" onClick=${() => act('packages', p)}>${t('portal.packages', 'Packages')}</button>
      ${!p.revoked && html`<button type="button" class="danger" onClick=${() => act('delete', p)}>${t('common.delete', 'Delete')}…</button>`}
    </div>
  </li>`;
}

function portalFigures(packages, bytes) {
  const size = formatSize(bytes);
  return packages === 1 ? t('portal.figures_one', '1 package, {size}', { size }) : t('portal.figures', '{n} packages, {size}', { n: packages ?? 0, size });
}

export function PortalsView() {
  const { list, now } = useStore(portalsList);
  const [dialog, setDialog] = useState(null);
  const [shown, setShown] = useState(null);
  useEffect(() => { loadPortals(); }, []);
  // A package that arrives counts in its portal's figures: the list is read again whenever the
  // feed brings one.
  useEffect(() => {
    let seen = packageFeed.get().arrivals;
    return packageFeed.subscribe((s) => {
      if (s.arrivals === seen) return;
      seen = s.arrivals;
      loadPortals();
    });
  }, []);
  const close = () => setDialog(null);
  const act = async (what, p) => {
    if (what === 'edit') setDialog(html`<${PortalDialog} portal=${p} onClose=${close} />`);
    else if (what === 'packages') setShown(shown === p.token ? null : p.token);
    else if (what === 'enable') {
      await cloudAct(t('portal.update_failed', 'The portal could not be changed'), () => cloudPost('/api/cloud/portals/enable', { token: p.token, enabled: !p.enabled }));
      loadPortals();
    } else if (what === 'duplicate') {
      const r = await cloudAct(t('portal.duplicate_failed', 'The portal could not be duplicated'), () => cloudPost('/api/cloud/portals/duplicate', { token: p.token }));
      if (!r) return;
      loadPortals();
      setDialog(html`<${AskDialog} title=${t('portal.duplicated', 'The copy is made')}
        buttons=${[[t('share.copy', 'Copy the link'), () => copyText(r.url ?? ''), true], [t('common.close', 'Close'), close]]}>
        <p class="share-url"><${LinkText} url=${r.url} /></p><//>`);
    } else if (what === 'delete')
      setDialog(html`<${AskDialog} title=${t('portal.delete_title', 'Delete the portal?')}
        text=${t('portal.delete_text', 'Nobody can send to “{name}” any more. Packages already received stay in your files.', { name: p.name ?? '' })}
        buttons=${[[t('common.delete', 'Delete'), async () => {
          close();
          await cloudAct(t('portal.delete_failed', 'The portal could not be deleted'), () => cloudPost('/api/cloud/portals/delete', { token: p.token }));
          loadPortals();
        }, true], [t('common.cancel', 'Cancel'), close]]} />`);
  };
  return html`<section class="box portals" aria-labelledby="po-title">
    <div class="section-head">
      <h2 id="po-title">${t('portal.title', 'Upload portals')}</h2>
      <button type="button" class="primary" onClick=${() => setDialog(html`<${PortalDialog} onClose=${close} />`)}>${t('portal.new', 'New portal…')}</button>
    </div>
    <p class="muted">${t('request.caption', 'Let anyone send files straight into your qCloud')}</p>
    ${list === null ? html`<p class="muted">${t('state.loading', 'Loading…')}</p>`
      : list.length === 0 ? html`<p class="muted">${t('portal.none', 'No portals yet.')}</p>`
      : html`<ul class="portal-list">${list.map((p) => html`<${Fragment} key=${p.token}><${PortalRow} p=${p} now=${now} act=${act} />
          ${shown === p.token && html`<li class="portal-packages"><${PortalPackages} token=${p.token} /></li>`}<//>`)}</ul>`}
    ${dialog}
  </section>`;
}
