// The firewall card: whether the firewall is on and the program's rule exists, read once a second
// while the start-up check has not finished or a change is running; a new outcome shows for 5 s.
// Each route keeps a control whatever the state: the likely one in view, the others under "More…".
import { html, useLayoutEffect, useRef, useState } from './html.js';
import { get, post } from './api.js';
import { t } from './i18n.js';
import { Menu, notifyError } from './panels.js';

export const FIREWALL_POLL_MS = 1000;
export const FIREWALL_MESSAGE_MS = 5000;

export function FirewallCard() {
  const [state, setState] = useState(null);
  const [message, setMessage] = useState(null);
  const last = useRef(null);
  const timers = useRef({ poll: null, message: null, live: true });

  const read = async () => {
    clearTimeout(timers.current.poll);
    let s;
    try {
      s = await get('/api/firewall');
    } catch {
      s = null;
    }
    if (!timers.current.live) return;
    if (s) {
      setState(s);
      const m = typeof s.message === 'string' ? s.message : null;
      if (m && m !== last.current) {
        setMessage(m);
        clearTimeout(timers.current.message);
        timers.current.message = setTimeout(() => timers.current.live && setMessage(null), FIREWALL_MESSAGE_MS);
      }
      last.current = m;
    }
    if (!s || !s.checked || s.busy) timers.current.poll = setTimeout(read, FIREWALL_POLL_MS);
  };

  // Asked as the card first renders, before the frame is painted (as the diagnostics line is).
  useLayoutEffect(() => {
    read();
    return () => {
      timers.current.live = false;
      clearTimeout(timers.current.poll);
      clearTimeout(timers.current.message);
    };
  }, []);

  const change = async (route) => {
    try {
      await post(route);
    } catch (e) {
      if (e.kind === 'refused' || e.kind === 'notJson') notifyError(t('web.fw_failed', 'The firewall could not be changed'), e);
    }
    read();
  };

  const add = html`<button type="button" disabled=${!state || state.busy} onClick=${() => change('/api/firewall/add')}>${t('web.fw_add', 'Add rule')}</button>`;
  const remove = html`<button type="button" disabled=${!state || state.busy} onClick=${() => change('/api/firewall/remove')}>${t('web.fw_remove', 'Remove rule')}</button>`;
  let status;
  let shown;
  if (!state || !state.checked) {
    status = t('web.fw_checking', 'Checking the firewall…');
  } else {
    status = state.enabled ? t('web.fw_on', 'The firewall is on.') : t('web.fw_off', 'The firewall is off.');
    status += ' ' + (state.rulePresent ? t('web.fw_rule', 'Quarn’s rule is in place.') : t('web.fw_no_rule', 'Quarn has no rule.'));
  }
  const more = (inside) => html`<${Menu} label=${t('web.more', 'More…')}>${inside}<//>`;
  if (state?.rulePresent) shown = html`${remove}${more(add)}`;
  else if (state?.checked && state.enabled) shown = html`${add}${more(remove)}`;
  else shown = more(html`${add}${remove}`);

  return html`<div class="card firewall" aria-labelledby="fw-title">
    <h3 id="fw-title">${t('web.fw_title', 'Firewall')}</h3>
    <p class="fw-status">${status}${state?.busy ? ' ' + t('web.fw_busy', 'Waiting for the change to be approved…') : ''}</p>
    ${message && html`<p class="fw-message" role="status">${message}</p>`}
    <div class="actions">${shown}</div>
  </div>`;
}
