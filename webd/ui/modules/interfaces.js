// The local addresses offered for bonding several links, read once per page. A choice is a list of
// `ip` texts; an empty list means every offered address, and ticking all of them gives it again.
import { html, useEffect, useState } from './html.js';
import { get } from './api.js';
import { t } from './i18n.js';

let loading = null;

export function loadInterfaces() {
  loading ??= get('/api/interfaces').then(
    (r) => (Array.isArray(r.interfaces) ? r.interfaces.filter((i) => i && typeof i.ip === 'string') : []),
    () => [],
  );
  return loading;
}

// The addresses worth bonding: reachable ones, else every one listed.
function offered(list) {
  const reachable = list.filter((i) => i.reachable);
  return reachable.length ? reachable : list;
}

export function useInterfaces() {
  const [list, setList] = useState(null);
  useEffect(() => {
    let live = true;
    loadInterfaces().then((l) => live && setList(offered(l)));
    return () => {
      live = false;
    };
  }, []);
  return list;
}

// The ticked addresses after one tick changes; [] when all are ticked.
export function toggledChoice(list, chosen, ip, on) {
  const all = list.map((i) => i.ip);
  const now = new Set(chosen.length ? chosen.filter((c) => all.includes(c)) : all);
  if (on) now.add(ip);
  else now.delete(ip);
  // At least one stays: none ticked would read as all.
  if (!now.size) now.add(ip);
  const out = all.filter((a) => now.has(a));
  return out.length === all.length ? [] : out;
}

export function InterfaceChoice({ label, chosen, disabled, onChange }) {
  const list = useInterfaces();
  if (list === null) return html`<p class="muted">${t('state.loading', 'Loading…')}</p>`;
  if (!list.length) return html`<p class="muted">${t('web.ifaces_none', 'No network addresses were found.')}</p>`;
  const picked = chosen?.length ? chosen : list.map((i) => i.ip);
  return html`<fieldset class="ifaces" disabled=${disabled}>
    <legend>${label}</legend>
    ${list.map(
      (i) => html`<label class="check" key=${i.ip + '/' + i.name}>
        <input type="checkbox" checked=${picked.includes(i.ip)}
          onChange=${(e) => onChange(toggledChoice(list, chosen ?? [], i.ip, e.currentTarget.checked))} />
        <span class="name">${i.name}</span>
        <code class="muted">${i.ip}</code>
        ${i.virtual && html`<span class="badge">${t('web.iface_virtual', 'virtual')}</span>`}
      </label>`,
    )}
  </fieldset>`;
}
