// Share links: the account's list (revoked ones marked) and the dialog that creates a link from a
// file or folder or changes one. Only the hub judges lengths, expiries and limits.
import { html, safeHref, useEffect, useState } from './html.js';
import { t } from './i18n.js';
import { Dialog, notify } from './panels.js';
import { AskDialog } from './cloud_dialogs.js';
import { cloudAct, cloudGet, cloudPost, formatWhen } from './cloud_api.js';
import { createStore, useStore } from './store.js';

const DAY = 86400;
export const sharesList = createStore({ list: null });

export async function loadShares() {
  const r = await cloudAct(t('share.list_failed', 'The share links could not be read'), () => cloudGet('/api/cloud/shares'));
  sharesList.set({ list: Array.isArray(r?.shares) ? r.shares.filter((s) => s && typeof s.token === 'string') : [] });
}

// Links open only over https, or http to this machine; anything else stays text.
export function outsideLink(url) {
  const href = safeHref(url);
  if (!href) return null;
  const u = new URL(href);
  if (u.protocol === 'https:') return href;
  return ['localhost', '127.0.0.1', '[::1]'].includes(u.hostname) ? href : null;
}

export function LinkText({ url }) {
  const href = outsideLink(url);
  const text = typeof url === 'string' ? url : '';
  return href ? html`<a href=${href} target="_blank" rel="noopener noreferrer">${text}</a>` : html`<span>${text}</span>`;
}

export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    notify(t('common.copied', 'Copied to clipboard'));
  } catch {
    notify(t('share.copy_failed', 'Copying failed: select the address and copy it yourself.'), 'error');
  }
}

// A whole number typed in a field; null when it is blank or no such number.
export function wholeNumber(text) {
  const s = String(text).trim();
  if (!/^[0-9]+$/.test(s)) return null;
  return Number(s);
}

// create: {path, dir, name} for a new link; share: the listed link to change.
export function ShareDialog({ create, share, onClose }) {
  const [f, setF] = useState({
    name: share?.name ?? '', message: share?.message ?? '', password: '', dropPassword: false, days: '', limit: '',
  });
  const [made, setMade] = useState(null);
  const field = (k) => (e) => setF({ ...f, [k]: e.currentTarget.type === 'checkbox' ? e.currentTarget.checked : e.currentTarget.value });
  const days = wholeNumber(f.days);
  const limit = wholeNumber(f.limit);
  const save = async () => {
    if (create) {
      const body = { path: create.path, dir: create.dir, password: f.password || null, expiresSecs: days ? days * DAY : null,
        maxDownloads: limit || null, name: f.name.trim() || null, message: f.message.trim() || null };
      const r = await cloudAct(t('share.create_failed', 'The share link could not be made'), () => cloudPost('/api/cloud/share', body));
      if (!r) return;
      loadShares();
      setMade(typeof r.url === 'string' ? r.url : '');
      return;
    }
    const body = { token: share.token, name: f.name, message: f.message };
    if (f.dropPassword) body.password = '';
    else if (f.password) body.password = f.password;
    if (days !== null) body.expiresSecs = days * DAY;
    if (limit !== null) body.maxDownloads = limit;
    const r = await cloudAct(t('share.update_failed', 'The share link could not be changed'), () => cloudPost('/api/cloud/share-update', body));
    if (!r) return;
    loadShares();
    onClose();
  };
  if (made !== null)
    return html`<${AskDialog} title=${t('share.made', 'Share link made')}
      buttons=${[[t('share.copy', 'Copy the link'), () => copyText(made), true], [t('common.close', 'Close'), onClose]]}>
      <p class="share-url"><${LinkText} url=${made} /></p>
    <//>`;
  const title = create ? t('share.create_title', 'Share “{name}”', { name: create.name }) : t('share.edit_title', 'Change the link “{name}”', { name: share.displayName ?? '' });
  return html`<${Dialog} title=${title} onEscape=${onClose} className="share-dialog">
    <form onSubmit=${(e) => { e.preventDefault(); save(); }}>
      <label class="field"><span>${t('share.name', 'Name shown to the recipient')}</span>
        <input type="text" value=${f.name} data-autofocus onInput=${field('name')} /></label>
      <label class="field"><span>${t('share.message', 'Message')}</span>
        <textarea rows="2" value=${f.message} onInput=${field('message')}></textarea></label>
      <label class="field"><span>${create ? t('share.password', 'Password (optional)') : t('share.new_password', 'New password (blank: unchanged)')}</span>
        <input type="password" autocomplete="new-password" value=${f.password} disabled=${f.dropPassword} onInput=${field('password')} /></label>
      ${share?.hasPassword && html`<label class="check"><input type="checkbox" checked=${f.dropPassword} onChange=${field('dropPassword')} />
        <span>${t('share.drop_password', 'Remove the password')}</span></label>`}
      <div class="pair">
        <label class="field"><span>${create ? t('share.days', 'Expires after days (blank: never)') : t('share.days_edit', 'Expires in days (0: never, blank: unchanged)')}</span>
          <input type="text" inputmode="numeric" value=${f.days} onInput=${field('days')} /></label>
        <label class="field"><span>${create ? t('share.limit', 'Download limit (blank: none)') : t('share.limit_edit', 'Download limit (0: none, blank: unchanged)')}</span>
          <input type="text" inputmode="numeric" value=${f.limit} onInput=${field('limit')} /></label>
      </div>
      <div class="actions">
        <button type="submit" class="primary">${create ? t('share.create', 'Make the link') : t('share.save', 'Save')}</button>
        <button type="button" onClick=${onClose}>${t('common.cancel', 'Cancel')}</button>
      </div>
    </form>
  <//>`;
}

function ShareRow({ s, onEdit, onRevoke }) {
  const downloads = typeof s.maxDownloads === 'number'
    ? t('share.downloads_of', '{n} of {max}', { n: s.downloads ?? 0, max: s.maxDownloads })
    : String(s.downloads ?? 0);
  return html`<tr class=${s.revoked ? 'revoked' : ''}>
    <td><span class="name">${s.displayName ?? ''}</span>${s.revoked && html` <span class="badge">${t('share.revoked', 'revoked')}</span>`}
      <div class="muted small">${s.path ?? ''}</div></td>
    <td class="url"><${LinkText} url=${s.url} /></td>
    <td>${s.hasPassword ? t('share.yes', 'yes') : t('share.no', 'no')}</td>
    <td>${typeof s.expiresAt === 'number' ? formatWhen(s.expiresAt) : t('share.never', 'never')}</td>
    <td>${downloads}</td>
    <td class="row-actions">
      <button type="button" onClick=${() => copyText(s.url ?? '')}>${t('share.copy', 'Copy the link')}</button>
      ${!s.revoked && html`<button type="button" onClick=${() => onEdit(s)}>${t('share.edit', 'Change…')}</button>
        <button type="button" class="danger" onClick=${() => onRevoke(s)}>${t('share.revoke', 'Revoke…')}</button>`}
    </td>
  </tr>`;
}

export function SharesView() {
  const { list } = useStore(sharesList);
  const [dialog, setDialog] = useState(null);
  useEffect(() => { loadShares(); }, []);
  const close = () => setDialog(null);
  const revoke = (s) => setDialog(html`<${AskDialog} title=${t('share.revoke_title', 'Revoke the link?')}
    text=${t('share.revoke_text', 'Nobody can open “{name}” through this link any more.', { name: s.displayName ?? '' })}
    buttons=${[[t('share.revoke_ok', 'Revoke'), async () => {
      close();
      await cloudAct(t('share.revoke_failed', 'The share link could not be revoked'), () => cloudPost('/api/cloud/share-revoke', { token: s.token }));
      loadShares();
    }, true], [t('common.cancel', 'Cancel'), close]]} />`);
  const edit = (s) => setDialog(html`<${ShareDialog} share=${s} onClose=${close} />`);
  return html`<section class="box shares" aria-labelledby="sh-title">
    <h2 id="sh-title">${t('share.title', 'Share links')}</h2>
    ${list === null ? html`<p class="muted">${t('state.loading', 'Loading…')}</p>`
      : list.length === 0 ? html`<p class="muted">${t('share.none', 'No share links yet. Make one from a file’s actions.')}</p>`
      : html`<div class="table-wrap"><table class="receivers share-list">
        <thead><tr>
          <th scope="col">${t('share.what', 'Shared')}</th><th scope="col">${t('share.url', 'Address')}</th>
          <th scope="col">${t('share.has_password', 'Password')}</th><th scope="col">${t('share.expires', 'Expires')}</th>
          <th scope="col">${t('share.downloads', 'Downloads')}</th><th scope="col"><span class="visually-hidden">${t('cloud.actions', 'Actions')}</span></th>
        </tr></thead>
        <tbody>${list.map((s) => html`<${ShareRow} key=${s.token} s=${s} onEdit=${edit} onRevoke=${revoke} />`)}</tbody>
      </table></div>`}
    ${dialog}
  </section>`;
}
