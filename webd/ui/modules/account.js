// The header's account corner: who is signed in, the three sign-ins (the device flow's code shown
// while its request is open), sign-out and two-factor set-up. After each the page asks who is
// signed in again and reloads when the account changed, since every per-account view is stale then.
// The whoami answer is the page's one fact of who is signed in: every view that needs the account
// reads it here, and the daemon's "profile" push (a sign-out under the page included) reads it again.
// Also the locked profile's banner and its reset dialog.
import { outside } from './outside.js';
import { html, useState } from './html.js';
import { post, get } from './api.js';
import { createStore, useStore } from './store.js';
import { t } from './i18n.js';
import { Dialog, Menu, notify, notifyError, StatePanel } from './panels.js';

// who: the whoami answer (null until read); pending: the sign-in or set-up whose request is open;
// device: the device flow's instructions while its request is open.
export const account = createStore({ who: null, pending: null, device: null });
let seenSubject;

const CARRIED = 'quarn.carried-notices';

// Reloads the page; `texts` are shown again as notices once it has loaded.
export function reloadPage(texts = []) {
  try {
    if (texts.length) sessionStorage.setItem(CARRIED, JSON.stringify(texts));
  } catch {
    // Without storage the texts are lost with the page; the reload still happens.
  }
  location.reload();
}

export function showCarriedNotices() {
  let texts = [];
  try {
    texts = JSON.parse(sessionStorage.getItem(CARRIED) ?? '[]');
    sessionStorage.removeItem(CARRIED);
  } catch {
    texts = [];
  }
  for (const item of Array.isArray(texts) ? texts : []) if (item && typeof item.text === 'string') notify(item.text, item.kind === 'error' ? 'error' : 'info');
}

export async function loadWhoami() {
  try {
    const who = await get('/api/auth/whoami');
    if (seenSubject === undefined) seenSubject = who.subject ?? null;
    account.set({ who });
    return who;
  } catch {
    return null;
  }
}

// Nobody is signed in, as the daemon last said (not while it has not said yet).
export const signedOut = (who) => who?.signedIn === false;

// After a sign-in, sign-out or set-up: a changed account reloads the page, carrying `texts`. The
// account shown before counts too: signing in again after the daemon lost the sign-in under the
// page is a change for the views that showed it signed out.
async function afterChange(texts = [], before) {
  const who = await loadWhoami();
  if (!who) return;
  const subject = who.subject ?? null;
  if ((subject !== seenSubject || subject !== before) && !account.get().pending) reloadPage(texts);
  else for (const n of texts) notify(n.text, n.kind);
}

const shownSubject = () => account.get().who?.subject ?? null;

function refusal(heading, e) {
  if (e.kind === 'unauthorized' || e.kind === 'unreachable') return [];
  const text = e.message ? `${heading}: ${e.message}` : heading;
  return [{ text, kind: 'error' }];
}

export async function signIn(mode) {
  if (account.get().pending) return;
  const before = shownSubject();
  account.set({ pending: mode, device: null });
  const body = mode === 'device' ? { device: true } : mode === 'google' ? { google: true } : {};
  let texts = [];
  try {
    await post('/api/auth/login', body);
  } catch (e) {
    texts = refusal(t('web.signin_failed', 'Signing in failed'), e);
  }
  account.set({ pending: null, device: null });
  await afterChange(texts, before);
}

export async function signOut() {
  const before = shownSubject();
  let texts = [];
  try {
    await post('/api/auth/logout');
  } catch (e) {
    texts = refusal(t('web.signout_failed', 'Signing out failed'), e);
  }
  await afterChange(texts, before);
}

const TWOFA = {
  success: () => t('web.twofa_done', 'Two-factor authentication is set up.'),
  cancelled: () => t('web.twofa_cancelled', 'Two-factor set-up was cancelled.'),
};

export async function setupTwoFactor() {
  if (account.get().pending) return;
  const before = shownSubject();
  account.set({ pending: 'twofa', device: null });
  let texts;
  try {
    const r = await post('/api/auth/setup-2fa');
    const shown = TWOFA[r.action_status]?.() ?? t('web.twofa_unknown', 'The two-factor set-up ended without saying whether it was completed.');
    texts = [{ text: shown, kind: 'info' }];
  } catch (e) {
    texts = refusal(t('web.twofa_failed', 'Two-factor set-up failed'), e);
  }
  account.set({ pending: null });
  await afterChange(texts, before);
}

// The device flow's instructions, pushed by the daemon as the "signin" notice.
export function onSignInNotice(ev) {
  const lines = Array.isArray(ev.notices) ? ev.notices.filter((n) => typeof n === 'string') : [];
  if (!lines.length || account.get().pending !== 'device') return;
  const text = lines.join('\n');
  const code = /code:\s+(\S+)/.exec(text)?.[1] ?? text;
  account.set({ device: { text, code } });
}

async function copy(text) {
  try {
    await navigator.clipboard.writeText(text);
    notify(t('common.copied', 'Copied to clipboard'));
  } catch {
    notify(t('web.copy_failed', 'Copying failed: select the code and copy it yourself.'), 'error');
  }
}

export function SignInChoices({ disabled, label }) {
  return html`<${Menu} label=${label ?? t('web.signin', 'Sign in')}>
      <button type="button" disabled=${disabled} onClick=${() => signIn('browser')}>${t('web.signin_browser', 'Sign in in the browser')}</button>
      <button type="button" disabled=${disabled} onClick=${() => signIn('google')}>${t('web.signin_google', 'Sign in with Google')}</button>
      <button type="button" disabled=${disabled} onClick=${() => signIn('device')}>${t('web.signin_device', 'Sign in with a code')}</button>
  <//>`;
}

function DeviceNotice({ device }) {
  return html`<div class="device-code" role="status">
    <pre class="detail">${device.text}</pre>
    <button type="button" onClick=${() => copy(device.code)}>${t('web.copy_code', 'Copy the code')}</button>
  </div>`;
}

export function AccountCorner() {
  const { who, pending, device } = useStore(account);
  if (!who) return html`<div class="account"></div>`;
  const plan = typeof who.plan === 'string' && who.plan ? who.plan : null;
  return html`<div class="account">
    ${who.signedIn
      ? html`<span class="who">
            <span class="name">${outside(who.user)}</span>
            ${plan && html`<span class="badge plan">${outside(plan)}</span>`}
          </span>
          <button type="button" disabled=${!!pending} onClick=${setupTwoFactor}>${t('web.twofa', 'Two-factor authentication…')}</button>
          <button type="button" onClick=${signOut}>${t('web.signout', 'Sign out')}</button>
          <${SignInChoices} disabled=${!!pending} label=${t('web.switch_account', 'Switch account')} />`
      : html`<span class="who muted">${t('settings.not_signed_in', 'Not signed in')}</span>
          <${SignInChoices} disabled=${!!pending} />`}
    ${pending && html`<span class="muted" role="status">${pending === 'twofa' ? t('web.twofa_pending', 'Continue in the browser…') : t('settings.signing_in', 'Signing in…')}</span>`}
    ${device && html`<${DeviceNotice} device=${device} />`}
  </div>`;
}

// ---- Locked profile -----------------------------------------------------------------------------

const RESET_LOSSES = [
  ['web.reset_settings', 'settings'],
  ['web.reset_connections', 'storage connections and their secrets'],
  ['web.reset_pins', 'key pins'],
  ['web.reset_chat', 'chat preferences'],
  ['web.reset_uploads', 'the cloud upload list'],
  ['web.reset_multipart', 'unfinished storage uploads'],
  ['web.reset_ledger', 'the diagnostics ledger'],
];
export const RESET_RELOAD_MS = 4000;

function ResetDialog({ onClose }) {
  const [understood, setUnderstood] = useState(false);
  const [busy, setBusy] = useState(false);
  const [removed, setRemoved] = useState(null);
  const reset = async () => {
    if (!understood || busy) return;
    setBusy(true);
    try {
      const r = await post('/api/profile/reset');
      const list = Array.isArray(r.removed) ? r.removed.filter((x) => typeof x === 'string') : [];
      setRemoved(list);
      const text = t('web.reset_done', 'Profile reset. Removed: {list}', { list: list.join(', ') || '—' });
      setTimeout(() => reloadPage([{ text, kind: 'info' }]), RESET_RELOAD_MS);
    } catch (e) {
      setBusy(false);
      onClose();
      if (e.kind !== 'unauthorized' && e.kind !== 'unreachable') notifyError(t('web.reset_failed', 'The profile was not reset'), e);
    }
  };
  if (removed) {
    return html`<${Dialog} title=${t('web.reset_title', 'Reset profile')} onEscape=${() => reloadPage()}>
      <p>${t('web.reset_removed', 'Removed:')}</p>
      <ul class="removed">${removed.map((r) => html`<li key=${r}><code>${r}</code></li>`)}</ul>
      ${!removed.length && html`<p class="muted">—</p>`}
      <p class="muted">${t('web.reset_reloading', 'The page reloads now.')}</p>
      <div class="actions"><button type="button" class="primary" data-autofocus onClick=${() => reloadPage()}>${t('frame.reload', 'Reload')}</button></div>
    <//>`;
  }
  return html`<${Dialog} title=${t('web.reset_title', 'Reset profile')} onEscape=${onClose} className="dialog-warning">
    <p>${t('web.reset_intro', 'Resetting deletes this account’s local state on this device. It cannot be undone:')}</p>
    <ul>${RESET_LOSSES.map(([key, text]) => html`<li key=${key}>${t(key, text)}</li>`)}</ul>
    <p class="muted">${t('web.reset_kept', 'Nothing on the server and nothing in the system’s credential store is touched.')}</p>
    <label class="check">
      <input type="checkbox" checked=${understood} onChange=${(e) => setUnderstood(e.currentTarget.checked)} />
      <span>${t('web.reset_understand', 'I understand')}</span>
    </label>
    <div class="actions">
      <button type="button" data-autofocus onClick=${onClose}>${t('common.cancel', 'Cancel')}</button>
      <button type="button" class="danger" disabled=${!understood || busy} onClick=${reset}>${t('web.reset_confirm', 'Reset')}</button>
    </div>
  <//>`;
}

export function ResetButton() {
  const [open, setOpen] = useState(false);
  return html`<button type="button" class="danger" onClick=${() => setOpen(true)}>${t('web.reset_open', 'Reset profile…')}</button>
    ${open && html`<${ResetDialog} onClose=${() => setOpen(false)} />`}`;
}

// Shown over every view while the settings answered 423.
export function LockedBanner() {
  const { who, pending } = useStore(account);
  return html`<${StatePanel} kind="locked">
    <p class="locked-line">${t('web.locked_banner', 'profile is locked — sign in to unlock')}</p>
    <div class="actions">
      ${!who?.signedIn && html`<${SignInChoices} disabled=${!!pending} />`}
      ${who?.signedIn && html`<button type="button" disabled=${!!pending} onClick=${() => signIn('browser')}>${t('web.signin', 'Sign in')}</button>`}
      <${ResetButton} />
    </div>
  <//>`;
}
