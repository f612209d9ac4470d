// Rates in the chosen speed unit (bits ×8 for "mbps", bytes for "mbs"), sizes in the chosen storage
// unit ("mb" and "gb" decimal, "mib" binary), times as m:ss.
import { formatNumber } from './i18n.js';

let speedUnits = 'mbps';
let storageUnits = 'mb';

export function setUnits(speed, storage) {
  speedUnits = speed === 'mbs' ? 'mbs' : 'mbps';
  storageUnits = storage === 'gb' || storage === 'mib' ? storage : 'mb';
}

function scaled(value, base, units, from = 0) {
  let i = 0;
  while (i < units.length - 1 && (i < from || value >= base)) {
    value /= base;
    i++;
  }
  // Below one of the unit (sizes held in gigabytes), three significant digits, so nothing shows as 0.
  const options =
    i === 0 ? { maximumFractionDigits: 0 }
    : value < 1 && value > 0 ? { maximumSignificantDigits: 3 }
    : { maximumFractionDigits: value < 10 ? 2 : 1 };
  return formatNumber(value, options) + ' ' + units[i];
}

export function formatRate(bytesPerSec) {
  const v = Number.isFinite(bytesPerSec) && bytesPerSec > 0 ? bytesPerSec : 0;
  if (speedUnits === 'mbs') return scaled(v, 1000, ['B/s', 'kB/s', 'MB/s', 'GB/s']);
  return scaled(v * 8, 1000, ['bit/s', 'kbit/s', 'Mbit/s', 'Gbit/s']);
}

export function formatSize(bytes) {
  const v = Number.isFinite(bytes) && bytes > 0 ? bytes : 0;
  if (storageUnits === 'mib') return scaled(v, 1024, ['B', 'KiB', 'MiB', 'GiB', 'TiB']);
  // "gb" shows everything from a megabyte on in gigabytes.
  if (storageUnits === 'gb' && v >= 1e6) return scaled(v, 1000, ['B', 'kB', 'MB', 'GB', 'TB'], 3);
  return scaled(v, 1000, ['B', 'kB', 'MB', 'GB', 'TB']);
}

export function formatDuration(ms) {
  const s = Math.max(0, Math.round(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}
