// Rates in the chosen speed unit (bits ×8 for "mbps", bytes for "mbs"), sizes in the chosen storage
// unit ("mb" and "gb" decimal with SI names, "mib" binary with KiB to TiB), times as m:ss.
import { formatNumber } from './i18n.js';

let speedUnits = 'mbps';
let storageUnits = 'mb';

export function setUnits(speed, storage) {
  speedUnits = speed === 'mbs' ? 'mbs' : 'mbps';
  storageUnits = storage === 'gb' || storage === 'mib' ? storage : 'mb';
}

function scaled(value, base, units) {
  let i = 0;
  while (i < units.length - 1 && value >= base) {
    value /= base;
    i++;
  }
  return formatNumber(value, { maximumFractionDigits: i === 0 ? 0 : value < 10 ? 2 : 1 }) + ' ' + units[i];
}

export function formatRate(bytesPerSec) {
  const v = Number.isFinite(bytesPerSec) && bytesPerSec > 0 ? bytesPerSec : 0;
  if (speedUnits === 'mbs') return scaled(v, 1000, ['B/s', 'kB/s', 'MB/s', 'GB/s']);
  return scaled(v * 8, 1000, ['bit/s', 'kbit/s', 'Mbit/s', 'Gbit/s']);
}

// Sizes follow the rule of the window and the command line: the whole count below the first step,
// else one decimal in the largest unit up to TB it reaches; "gb" writes 10 MB and more as
// gigabytes with two decimals. The value is rounded as theirs is, from the double's exact digits
// with a tie going to the even digit (Intl rounds the shortest text instead: 1.15 would be 1.2);
// only the decimal mark is the page language's.
function fixedNumber(x, decimals) {
  const [whole, fraction] = x.toFixed(100).split('.');
  let kept = BigInt(whole + fraction.slice(0, decimals));
  const rest = fraction.slice(decimals);
  const half = '5'.padEnd(rest.length, '0');
  if (rest > half || (rest === half && kept % 2n === 1n)) kept += 1n;
  const digits = kept.toString().padStart(decimals + 1, '0');
  const mark = formatNumber(0.5, { minimumFractionDigits: 1 }).replace(/[0-9]/g, '');
  return digits.slice(0, -decimals) + mark + digits.slice(-decimals);
}

export function formatSize(bytes) {
  const v = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (storageUnits === 'gb' && v >= 1e7) return fixedNumber(v / 1e9, 2) + ' GB';
  const binary = storageUnits === 'mib';
  const step = binary ? 1024 : 1000;
  const units = binary ? ['KiB', 'MiB', 'GiB', 'TiB'] : ['KB', 'MB', 'GB', 'TB'];
  if (v < step) return String(Math.trunc(v)) + ' B';
  let x = v / step;
  let unit = 0;
  while (x >= step && unit < units.length - 1) {
    x /= step;
    unit++;
  }
  return fixedNumber(x, 1) + ' ' + units[unit];
}

export function formatDuration(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}
