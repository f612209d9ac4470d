// The frame: reads the settings once, picks the language and theme, opens the event socket, and
// draws the navigation, the current view and the connection state over it.
import { html, render, useEffect } from './html.js';
import { csrfChanged, get, initCsrf, onConnection } from './api.js';
import { chooseLanguage, LANGUAGES, language, loadCatalog, setLanguage, t } from './i18n.js';
import { createStore, useStore } from './store.js';
import { openEvents, REOPEN_MS } from './socket.js';
import { notify, Notices, StatePanel } from './panels.js';
import { askSas, SasDialogs } from './sas.js';
import { applyProgress } from './transfer_state.js';
import { TransfersView } from './transfers.js';
import { applyAppearance, frame, saveSetting, switchLanguage } from './frame_state.js';
import { AccountCorner, LockedBanner, loadWhoami, onSignInNotice, showCarriedNotices } from './account.js';
import { SettingsView } from './settings.js';
import { SpeedtestView } from './speedtest.js';
import { CloudView } from './cloud.js';
import { StorageView } from './storage.js';
import { onPeopleEvent, PeopleView } from './people.js';
import { onCloudSpeedtestEvent } from './cloud_speedtest.js';

export { frame, saveSetting, switchLanguage };

// Views by hash; the later views add themselves here.
export const views = {
  transfers: { label: () => t('nav.transfers', 'Transfers'), render: (f) => html`<${TransfersView} defaults=${f.defaults} />` },
  cloud: { label: () => t('nav.cloud', 'Cloud'), render: () => html`<${CloudView} />` },
  storage: { label: () => t('nav.storage', 'Storage'), render: () => html`<${StorageView} />` },
  people: { label: () => t('nav.people', 'People'), render: () => html`<${PeopleView} />` },
  speedtest: { label: () => t('nav.speedtest', 'Speedtest'), render: () => html`<${SpeedtestView} />` },
  settings: { label: () => t('nav.settings', 'Settings'), render: () => html`<${SettingsView} />` },
};

// Progress events that are not transfers, by transfer id ("signin", "cloud-speedtest", and
// "file-notices": the daemon found a shared file damaged while the page was open).
export const progressHandlers = {
  signin: onSignInNotice,
  'cloud-speedtest': onCloudSpeedtestEvent,
  'file-notices': () => showFileNotices(),
};
// Identity-tag pushes.
export const tagEvents = createStore({ list: [] });

function viewFromHash() {
  const name = location.hash.replace(/^#\/?/, '');
  return views[name] ? name : 'transfers';
}

function onProgress(ev) {
  if (ev.state === 'sasConfirm') askSas(ev);
  else if (progressHandlers[ev.transferId]) progressHandlers[ev.transferId](ev);
  else applyProgress(ev);
}

function onTag(ev) {
  tagEvents.set((s) => ({ list: [...s.list.slice(-199), ev] }));
  // The account changed under the page (a sign-in elsewhere, a sign-in the provider refused, or the
  // profile's key fetched in the background).
  if (ev.event === 'profile') {
    loadWhoami();
    followUnlock();
  }
  onPeopleEvent(ev);
  if (typeof ev.error === 'string' && ev.error) notify(ev.error, 'error');
}

let reloadOffered = false;

// After the socket closed: is the daemon still there, and is it the same run?
async function checkDaemon() {
  try {
    if ((await csrfChanged()) && !reloadOffered) {
      reloadOffered = true;
      notify(t('frame.restarted', 'Quarn was restarted. Reload the page to see its current state.'), 'info', [
        t('frame.reload', 'Reload'),
        () => location.reload(),
      ]);
    }
  } catch {
    // The request reported the connection state itself.
  }
}

// What the daemon says about shared files it found damaged (kept aside, defaults in use).
async function showFileNotices() {
  try {
    const { notices } = await get('/api/notices');
    for (const line of Array.isArray(notices) ? notices : []) if (typeof line === 'string') notify(line, 'error');
  } catch {
    // An older daemon has no such route; nothing to show.
  }
}

// A locked profile the daemon opened since (its key fetched once the hub was back): the stored
// settings replace the built-in defaults and the banner goes.
async function followUnlock() {
  if (!frame.get().settingsLocked) return;
  let settings;
  try {
    settings = await get('/api/settings');
  } catch {
    return;  // still locked, or not answered: the banner stays
  }
  if (!frame.get().settingsLocked || !settings || typeof settings !== 'object') return;
  applyAppearance(settings);
  await setLanguage(chooseLanguage(settings.language, navigator.languages));
  frame.set({ settings, settingsLocked: false, language: language() });
}

async function loadSettings() {
  try {
    return { settings: await get('/api/settings'), locked: false };
  } catch (e) {
    return { settings: {}, locked: e.kind === 'locked' };
  }
}

async function boot() {
  try {
    await initCsrf();
  } catch (e) {
    frame.set({ ready: true });
    // A daemon that is not there yet is asked again, as the socket would be.
    if (e.kind === 'unreachable') setTimeout(boot, REOPEN_MS);
    return;
  }
  loadCatalog('en');
  const [{ settings, locked }, defaults] = await Promise.all([
    loadSettings(),
    get('/api/defaults').catch(() => ({})),
    loadWhoami(),
  ]);
  applyAppearance(settings);
  await setLanguage(chooseLanguage(settings.language, navigator.languages));
  frame.set({ ready: true, settings, settingsLocked: locked, defaults, language: language(), view: viewFromHash() });
  showCarriedNotices();
  showFileNotices();
  let closed = false;
  openEvents({
    onProgress,
    onTag,
    // What changed before the socket listened is read once it does.
    onOpen: () => {
      if (closed) checkDaemon();
      showFileNotices();
      followUnlock();
    },
    onClose: () => {
      closed = true;
      checkDaemon();
    },
  });
}

function Nav({ current }) {
  return html`<nav aria-label=${t('nav.label', 'Main')}>
    <ul>
      ${Object.entries(views).map(
        ([name, v]) => html`<li key=${name}>
          <a href=${'#/' + name} aria-current=${name === current ? 'page' : undefined}>${v.label()}</a>
        </li>`,
      )}
    </ul>
  </nav>`;
}

function LanguagePicker({ current }) {
  return html`<label class="language">
    <span class="visually-hidden">${t('frame.language', 'Language')}</span>
    <select value=${current} onChange=${(e) => switchLanguage(e.currentTarget.value)}>
      ${LANGUAGES.map(([code, name]) => html`<option key=${code} value=${code} lang=${code}>${name}</option>`)}
    </select>
  </label>`;
}

function App() {
  const f = useStore(frame);
  useEffect(() => {
    const onHash = () => frame.set({ view: viewFromHash() });
    addEventListener('hashchange', onHash);
    return () => removeEventListener('hashchange', onHash);
  }, []);
  if (f.connection === 'unauthorized') return html`<main><${StatePanel} kind="unauthorized" /></main>`;
  const view = views[f.view];
  return html`<header class="top">
      <a class="brand" href="#/transfers"><img src="/quarn-icon.png" alt="" width="28" height="28" /><span>Quarn</span></a>
      <${Nav} current=${f.view} />
      <${LanguagePicker} current=${f.language} />
      <${AccountCorner} />
    </header>
    <main>
      ${f.connection === 'unreachable' && html`<${StatePanel} kind="unreachable" />`}
      ${f.settingsLocked && html`<${LockedBanner} />`}
      ${!f.ready
        ? html`<${StatePanel} kind="loading" />`
        : view.render
          ? view.render(f)
          : html`<${StatePanel} kind="empty" />`}
    </main>
    <${Notices} />
    <${SasDialogs} />`;
}

export function start(root) {
  onConnection((state) => {
    if (frame.get().connection !== state && frame.get().connection !== 'unauthorized') frame.set({ connection: state });
  });
  root.textContent = '';
  render(html`<${App} />`, root);
  boot();
}
