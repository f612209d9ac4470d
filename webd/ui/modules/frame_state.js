// The frame's record and the settings it read once at load. A setting is written as a patch of its
// own keys and never waited for; a refusal shows the daemon's text and puts the keys back.
import { post } from './api.js';
import { createStore } from './store.js';
import { setUnits } from './format.js';
import { language, setLanguage, t } from './i18n.js';
import { notifyError } from './panels.js';

// connection: "ok", "unauthorized" or "unreachable"; settingsLocked: the settings answered 423, so
// built-in defaults are shown and nothing is written until the daemon opens the profile.
export const frame = createStore({
  ready: false,
  connection: 'ok',
  settingsLocked: false,
  settings: {},
  defaults: {},
  view: 'transfers',
  language: 'en',
});

export function applyTheme(settings) {
  const theme = settings.theme === 'light' || settings.theme === 'dark' ? settings.theme : 'auto';
  document.documentElement.dataset.theme = theme;
}

export function applyAppearance(settings) {
  setUnits(settings.speed_units, settings.storage_units);
  applyTheme(settings);
}

function putSettings(patch) {
  frame.set((f) => ({ ...f, settings: { ...f.settings, ...patch } }));
}

// Shows `patch` at once and posts it; when the daemon refuses, each key that still shows the
// patch's value goes back to what it was before.
// The saves still on their way. The page shows a choice before the daemon has stored it, so what
// the daemon reads when it starts something (a hosting takes the web-seed connection) waits for them.
let pendingSaves = Promise.resolve();
export const settingsSaved = () => pendingSaves;

export function saveSetting(patch, onRevert) {
  if (frame.get().settingsLocked) return;
  const before = frame.get().settings;
  putSettings(patch);
  if ('speed_units' in patch || 'storage_units' in patch || 'theme' in patch) applyAppearance(frame.get().settings);
  const saving = post('/api/settings', patch).catch((e) => {
    if (e.kind === 'unauthorized' || e.kind === 'unreachable') return;
    notifyError(t('web.save_failed', 'The setting was not saved'), e);
    const now = frame.get().settings;
    const back = { ...now };
    for (const key of Object.keys(patch)) {
      if (now[key] !== patch[key]) continue;
      if (key in before) back[key] = before[key];
      else delete back[key];
    }
    frame.set((f) => ({ ...f, settings: back }));
    applyAppearance(back);
    onRevert?.(back);
  });
  pendingSaves = Promise.all([pendingSaves, saving]).then(() => {}, () => {});
}

// The language applies at once; a refused save goes back to the stored one.
export async function switchLanguage(code) {
  const shown = language();
  await setLanguage(code);
  frame.set({ language: language() });
  saveSetting({ language: language() }, async () => {
    await setLanguage(shown);
    frame.set({ language: language() });
  });
}
