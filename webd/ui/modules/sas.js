// The security-code questions: one dialog per confirmId, the code in large type. A changed key is
// the dialog's main text; "Codes match" answers true, "They differ" and Escape false.
import { html } from './html.js';
import { post } from './api.js';
import { createStore, useStore } from './store.js';
import { t } from './i18n.js';
import { Dialog, notify, notifyError } from './panels.js';

export const questions = createStore({ list: [] });

export function askSas(ev) {
  if (typeof ev.confirmId !== 'string' || !ev.confirmId) return;
  questions.set((s) => (s.list.some((q) => q.confirmId === ev.confirmId) ? s : { list: [...s.list, ev] }));
}

async function answer(q, accept) {
  questions.set((s) => ({ list: s.list.filter((x) => x.confirmId !== q.confirmId) }));
  try {
    await post('/api/confirm-sas', { confirmId: q.confirmId, accept });
  } catch (e) {
    if (e.status === 404) notify(t('sas.expired', 'That security-code question has expired: the transfer stopped waiting for it.'));
    else if (e.kind === 'refused' || e.kind === 'notJson') notifyError(t('sas.answer_failed', 'The answer was not taken'), e);
  }
}

function SasDialog({ q }) {
  const tag = q.peerTag ?? '';
  const lead = q.keyChanged
    ? t('sas.key_changed', 'Warning: {tag} presents a different key than the one you verified before. Someone may be intercepting this transfer. Accept only if {tag} confirms a new device.', { tag })
    : q.keyMissing
      ? t('sas.key_missing', '{tag} presents no key, although you verified a key for {tag} before. Make sure you are talking to the right person.', { tag })
      : q.firstTime
        ? t('sas.first_time', 'This is your first transfer with {tag}. Compare the code once; the key is remembered when the codes match.', { tag })
        : t('sas.compare', 'Compare this code with the other side by a channel you trust. Equal codes prove that nobody sits in between.');
  return html`<${Dialog} title=${t('sas.title', 'Security code')} onEscape=${() => answer(q, false)}
    className=${q.keyChanged ? 'dialog-warning' : ''}>
    <p class=${q.keyChanged ? 'sas-lead warning' : 'sas-lead'} role=${q.keyChanged ? 'alert' : undefined}>${lead}</p>
    ${tag && html`<p class="sas-peer">${t('sas.peer', 'Peer: {tag}', { tag })}</p>`}
    <p class="sas-code" aria-label=${t('sas.code_label', 'Security code {code}', { code: q.sas ?? '' })}>${q.sas ?? ''}</p>
    ${q.relayLimited && html`<p class="muted">${t('sas.relayed', 'This transfer goes through a relay.')}</p>`}
    <div class="actions">
      <button type="button" class="primary" onClick=${() => answer(q, true)}>${t('sas.match', 'Codes match')}</button>
      <button type="button" class="danger" onClick=${() => answer(q, false)}>${t('sas.differ', 'They differ')}</button>
    </div>
  <//>`;
}

// The oldest question on top; the rest wait behind it.
export function SasDialogs() {
  const { list } = useStore(questions);
  if (!list.length) return null;
  return html`<${SasDialog} key=${list[0].confirmId} q=${list[0]} />`;
}
