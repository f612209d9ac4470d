// Texts by dotted key from the nine catalogs (English when a language lacks one), {name}
// placeholders, and numbers in the language's own format.
import { get } from './api.js';

export const LANGUAGES = [
  ['en', 'English'],
  ['de', 'Deutsch'],
  ['es', 'Español'],
  ['fr', 'Français'],
  ['it', 'Italiano'],
  ['pl', 'Polski'],
  ['sv', 'Svenska'],
  ['uk', 'Українська'],
  ['ru', 'Русский'],
];
const CODES = LANGUAGES.map(([code]) => code);
const catalogs = {};
let current = 'en';

// The stored language when it is one of the nine, else the first browser language whose primary
// tag is, else English.
export function chooseLanguage(setting, browserLanguages) {
  if (CODES.includes(setting)) return setting;
  for (const tag of browserLanguages ?? []) {
    const primary = String(tag).split('-')[0].toLowerCase();
    if (CODES.includes(primary)) return primary;
  }
  return 'en';
}

async function loadCatalog(code) {
  if (catalogs[code]) return;
  try {
    const c = await get('/locales/' + encodeURIComponent(code));
    catalogs[code] = c && typeof c === 'object' ? c : {};
  } catch {
    catalogs[code] = {};
  }
}

export async function setLanguage(code) {
  if (!CODES.includes(code)) code = 'en';
  await loadCatalog('en');
  await loadCatalog(code);
  current = code;
  document.documentElement.lang = code;
}

export const language = () => current;

export function t(key, fallback, args) {
  let text = catalogs[current]?.[key] ?? catalogs.en?.[key] ?? fallback ?? key;
  if (args) for (const [name, value] of Object.entries(args)) text = text.split('{' + name + '}').join(String(value));
  return text;
}

export function formatNumber(n, options) {
  return new Intl.NumberFormat(current, options).format(n);
}
