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

const loading = {};

// Fetches a catalog once; the frame starts English's early, beside the settings.
export function loadCatalog(code) {
  loading[code] ??= get('/locales/' + encodeURIComponent(code)).then(
    (c) => {
      catalogs[code] = c && typeof c === 'object' ? c : {};
    },
    () => {
      catalogs[code] = {};
    },
  );
  return loading[code];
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

// One formatter per language and options: making one costs far more than using it, and a view
// formats many numbers as it draws.
const formatters = new Map();

export function formatNumber(n, options) {
  const key = current + (options ? JSON.stringify(options) : '');
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.NumberFormat(current, options);
    formatters.set(key, f);
  }
  return f.format(n);
}
