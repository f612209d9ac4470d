// Chat with a person: the conversations (pinned first, archived apart, each with its unread mark;
// a muted one raises none and no notice), one conversation's history in pages of 50 going back by
// sequence number, drawn windowed with the older page asked for as the reader nears the top,
// sending, deleting for both, and the preferences this computer keeps: deleting for oneself,
// clearing the history, the pinned message, and pinning, muting and archiving a conversation. A
// preference shows at once; its patch names one whole conversation and is not waited for (a
// refusal is shown). Message texts are text, never markup.
import { outside } from './outside.js';
import { html, useEffect, useMemo, useRef, useState } from './html.js';
import { get, post } from './api.js';
import { t } from './i18n.js';
import { createStore, useStore } from './store.js';
import { act, notify, notifyError } from './panels.js';
import { AskDialog } from './cloud_dialogs.js';
import { normalizeTag } from './tag_name.js';
import { LogWindow } from './log_window.js';

const text = (v) => (typeof v === 'string' ? v : '');
const int = (v) => (Number.isSafeInteger(v) ? v : 0);
export const PAGE = 50;

// prefs: chat key → preferences as stored; open: the peer whose history is shown; messages: peer
// → messages oldest first; more: peer → older pages may exist; unread: peer → marks; seen: peers
// a message came from.
export const chat = createStore({ prefs: {}, open: null, messages: {}, more: {}, unread: {}, seen: [] });

const DEFAULTS = { pinned: false, archived: false, muted: false, cleared_seq: 0, cleared_ts: 0, pinned_msg_id: '', pinned_msg_body: '', deleted: [] };

function readPref(p) {
  const o = p && typeof p === 'object' ? p : {};
  return {
    pinned: o.pinned === true,
    archived: o.archived === true,
    muted: o.muted === true,
    cleared_seq: int(o.cleared_seq),
    cleared_ts: int(o.cleared_ts),
    pinned_msg_id: text(o.pinned_msg_id),
    pinned_msg_body: text(o.pinned_msg_body),
    deleted: Array.isArray(o.deleted) ? o.deleted.filter((x) => typeof x === 'string') : [],
  };
}
export const prefOf = (peer) => readPref(chat.get().prefs[peer]);
// A peer's chat key: the handle as the rules make it.
const keyOf = (peer) => normalizeTag(peer).tag ?? peer;

export async function loadChatPrefs() {
  try {
    const r = await get('/api/tag/chat-prefs');
    const prefs = {};
    if (r.chats && typeof r.chats === 'object') for (const [k, v] of Object.entries(r.chats)) prefs[k] = readPref(v);
    chat.set({ prefs });
  } catch {
    // Without stored preferences every conversation shows with its defaults.
  }
}

// The conversation's whole record with `patch` applied, shown at once and posted.
export function setPref(peer, patch) {
  const key = keyOf(peer);
  const record = { ...DEFAULTS, ...prefOf(key), ...patch };
  chat.set((s) => ({ ...s, prefs: { ...s.prefs, [key]: record } }));
  post('/api/tag/chat-prefs', { chats: { [key]: record } }).catch((e) => {
    if (e?.kind !== 'unauthorized' && e?.kind !== 'unreachable') notifyError(t('people.prefs_failed', 'The chat setting was not saved'), e);
  });
}

const readMessage = (m) => ({ id: text(m.id), seq: int(m.seq), out: m.out === true, body: text(m.body), ts: int(m.ts) });

// Shown unless deleted here or cleared: by sequence number where the message has one, else by time.
export function visible(peer) {
  const p = prefOf(peer);
  const gone = new Set(p.deleted);
  return (chat.get().messages[peer] ?? []).filter((m) => {
    if (gone.has(m.id)) return false;
    if (m.seq > 0 && m.seq <= p.cleared_seq) return false;
    return !(m.ts > 0 && m.ts <= p.cleared_ts);
  });
}

function putMessages(peer, list, more) {
  chat.set((s) => {
    const held = s.messages[peer] ?? [];
    const ids = new Set(held.map((m) => m.id));
    const merged = [...held, ...list.filter((m) => m.id && !ids.has(m.id))];
    // By time, then by sequence number; one without (just sent or pushed) goes after those with.
    // The sort keeps the order of equals, so of two in the same second without one the later
    // comes last.
    const order = (m) => (m.seq > 0 ? m.seq : Number.MAX_SAFE_INTEGER);
    merged.sort((a, b) => a.ts - b.ts || order(a) - order(b));
    return { ...s, messages: { ...s.messages, [peer]: merged }, more: more === undefined ? s.more : { ...s.more, [peer]: more } };
  });
}

// One page of history before the oldest message held (the newest page when none is); whether it
// was read.
export async function loadHistory(peer, older = false) {
  const held = chat.get().messages[peer] ?? [];
  const seqs = held.map((m) => m.seq).filter((n) => n > 0);
  let path = '/api/tag/messages?peer=' + encodeURIComponent(peer) + '&limit=' + PAGE;
  if (older && seqs.length) path += '&before=' + Math.min(...seqs);
  try {
    const r = await get(path);
    const list = (Array.isArray(r.messages) ? r.messages : []).filter((m) => m && typeof m === 'object').map(readMessage);
    putMessages(peer, list, list.length >= PAGE);
    return true;
  } catch (e) {
    if (e?.kind !== 'unauthorized' && e?.kind !== 'unreachable') notifyError(t('people.history_failed', 'The messages could not be read'), e);
    return false;
  }
}

export function openChat(peer) {
  chat.set((s) => ({ ...s, open: peer, unread: { ...s.unread, [peer]: 0 } }));
  if (!chat.get().messages[peer]) loadHistory(peer);
}

// Unread marks of the conversations that are not muted.
export function unreadTotal(s = chat.get()) {
  let n = 0;
  for (const [peer, c] of Object.entries(s.unread)) if (!readPref(s.prefs[peer]).muted) n += c;
  return n;
}

// What the frame hands the chat of each tag push. A replayed message joins its conversation but
// raises no mark.
export function onChatEvent(ev) {
  const kind = text(ev?.event);
  const from = text(ev?.from);
  if (!from) return;
  if (kind === 'message') {
    const s = chat.get();
    const seen = s.seen.includes(from) ? s.seen : [...s.seen, from];
    chat.set({ seen });
    if (s.messages[from]) putMessages(from, [{ id: text(ev.id), seq: 0, out: false, body: text(ev.body), ts: int(ev.ts) }]);
    if (s.open === from || ev.replay) return;
    if (prefOf(from).muted) return;
    chat.set((x) => ({ ...x, unread: { ...x.unread, [from]: (x.unread[from] ?? 0) + 1 } }));
    notify(t('chat.message_notif', 'New message from {tag}', { tag: '@' + outside(from) }));
  } else if (kind === 'messageDeleted') {
    const id = text(ev.id);
    chat.set((s) => (s.messages[from] ? { ...s, messages: { ...s.messages, [from]: s.messages[from].filter((m) => m.id !== id) } } : s));
  }
}

function idSegment(id) {
  const s = String(id ?? '');
  if (!s || s === '.' || s === '..') return null;
  return encodeURIComponent(s);
}

async function deleteForBoth(peer, m) {
  const seg = idSegment(m.id);
  if (!seg) return;
  const r = await act(t('people.delete_failed', 'Deleting failed'), () => post('/api/tag/messages/' + seg + '/delete', {}));
  if (r) chat.set((s) => ({ ...s, messages: { ...s.messages, [peer]: (s.messages[peer] ?? []).filter((x) => x.id !== m.id) } }));
}

const when = (ts) => (ts > 0 ? new Date(ts * 1000).toLocaleString() : '');

function Conversation({ peer, onAsk }) {
  const s = useStore(chat);
  const p = readPref(s.prefs[peer]);
  const shown = useMemo(() => visible(peer), [peer, s.messages[peer], s.prefs[peer]]);
  const [typed, setTyped] = useState('');
  // Each message sent here takes the reader to the bottom. One older page is asked for at a time;
  // after a refusal (the hub's budget of reads, say) only the button asks again, so a reader
  // scrolling at the top does not send a request, and raise a notice, with every move.
  const [sent, setSent] = useState(0);
  const loading = useRef(false);
  const refused = useRef(false);
  const of = useRef(peer);
  if (of.current !== peer) {
    of.current = peer;
    refused.current = false;
  }
  const older = (asked) => {
    if (loading.current || !chat.get().more[peer] || (!asked && refused.current)) return;
    loading.current = true;
    loadHistory(peer, true).then((read) => {
      loading.current = false;
      refused.current = !read;
    });
  };
  const send = async (e) => {
    e.preventDefault();
    if (!typed.trim()) return;
    const body = typed;
    const r = await act(t('people.send_failed', 'The message was not sent'), () => post('/api/tag/messages', { to: peer, body }));
    if (!r) return;
    setTyped('');
    setSent((n) => n + 1);
    putMessages(peer, [{ id: text(r.id), seq: 0, out: true, body, ts: int(r.ts) }]);
  };
  const held = s.messages[peer] ?? [];
  const clear = () => {
    const seqs = held.map((m) => m.seq);
    const ts = held.map((m) => m.ts);
    setPref(peer, { cleared_seq: Math.max(p.cleared_seq, ...seqs, 0), cleared_ts: Math.max(p.cleared_ts, ...ts, 0) });
  };
  return html`<div class="conversation" data-peer=${peer}>
    <div class="conversation-head">
      <h3>@${outside(peer)}</h3>
      <span class="row-actions">
        <button type="button" aria-pressed=${p.pinned ? 'true' : 'false'} onClick=${() => setPref(peer, { pinned: !p.pinned })}>${p.pinned ? t('people.unpin_chat', 'Unpin chat') : t('people.pin_chat', 'Pin chat')}</button>
        <button type="button" aria-pressed=${p.muted ? 'true' : 'false'} onClick=${() => setPref(peer, { muted: !p.muted })}>${p.muted ? t('people.unmute', 'Unmute') : t('people.mute', 'Mute')}</button>
        <button type="button" aria-pressed=${p.archived ? 'true' : 'false'} onClick=${() => setPref(peer, { archived: !p.archived })}>${p.archived ? t('people.unarchive', 'Unarchive') : t('people.archive', 'Archive')}</button>
        <button type="button" onClick=${() => onAsk(html`<${AskDialog} title=${t('people.clear_title', 'Clear the history with {tag}?', { tag: '@' + outside(peer) })}
          text=${t('people.clear_text', 'The messages so far are hidden on this computer; {tag} keeps them.', { tag: '@' + outside(peer) })}
          buttons=${[[t('people.clear', 'Clear history'), () => { onAsk(null); clear(); }, true], [t('common.cancel', 'Cancel'), () => onAsk(null)]]} />`)}>${t('people.clear', 'Clear history')}</button>
        <button type="button" class="quiet" onClick=${() => chat.set({ open: null })}>${t('people.close_chat', 'Close')}</button>
      </span>
    </div>
    ${p.pinned_msg_id && html`<p class="pin-bar"><span class="pin-body">${t('people.pinned_message', 'Pinned:')} ${outside(p.pinned_msg_body, { lines: true })}</span>
      <button type="button" class="link" onClick=${() => setPref(peer, { pinned_msg_id: '', pinned_msg_body: '' })}>${t('people.unpin_message', 'Unpin')}</button></p>`}
    <${LogWindow} items=${shown} keyOf=${(m) => m.id} reset=${peer} bottom=${sent} onNearTop=${() => older(false)}
      label=${t('people.history', 'Messages with {tag}', { tag: '@' + outside(peer) })}
      head=${html`${s.more[peer] && html`<button type="button" class="link load-older" onClick=${() => older(true)}>${t('people.load_older', 'Load older messages')}</button>`}
        ${shown.length === 0 && html`<p class="muted no-messages">${t('people.no_messages', 'No messages yet.')}</p>`}`}
      row=${(m) => html`<div data-id=${m.id} class=${'message ' + (m.out ? 'out' : 'in')}>
        <p class="body">${outside(m.body, { lines: true })}</p>
        <span class="muted small meta">${when(m.ts)}</span>
        <span class="message-actions">
          <button type="button" class="link" onClick=${() => setPref(peer, { pinned_msg_id: m.id, pinned_msg_body: m.body })}>${t('people.pin_message', 'Pin')}</button>
          <button type="button" class="link" onClick=${() => setPref(peer, { deleted: [...p.deleted.filter((x) => x !== m.id), m.id] })}>${t('people.delete_local', 'Delete for me')}</button>
          <button type="button" class="link danger" onClick=${() => deleteForBoth(peer, m)}>${t('people.delete_both', 'Delete for both')}</button>
        </span>
      </div>`} />
    <form class="compose" onSubmit=${send}>
      <label class="field"><span class="visually-hidden">${t('people.message', 'Message')}</span>
        <textarea name="message" rows="2" value=${typed} placeholder=${t('people.message', 'Message')}
          onInput=${(e) => setTyped(e.currentTarget.value)}
          onKeyDown=${(e) => { if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); e.currentTarget.form.requestSubmit(); } }}></textarea></label>
      <button type="submit" class="primary" disabled=${!typed.trim()}>${t('people.send', 'Send')}</button>
    </form>
  </div>`;
}

function Row({ peer, s }) {
  const p = readPref(s.prefs[peer]);
  const n = s.unread[peer] ?? 0;
  return html`<li key=${peer} data-peer=${peer} class=${s.open === peer ? 'current' : ''}>
    <button type="button" class="link chat-open" aria-label=${t('people.open_chat', 'Chat with {tag}', { tag: '@' + outside(peer) })} onClick=${() => openChat(peer)}>@${outside(peer)}</button>
    ${p.pinned && html`<span class="badge">${t('people.pinned', 'pinned')}</span>`}
    ${p.muted && html`<span class="muted small">${t('people.muted', 'muted')}</span>`}
    ${n > 0 && !p.muted && html`<span class="badge unread">${n}</span>`}
  </li>`;
}

// The conversations: with the trusted contacts, with whoever wrote, and those with preferences.
export function ChatPanel({ contacts }) {
  const s = useStore(chat);
  const [dialog, setDialog] = useState(null);
  useEffect(() => {
    loadChatPrefs();
  }, []);
  const peers = new Set([...(contacts ?? []).filter((c) => c.state === 'trusted').map((c) => c.tag), ...Object.keys(s.prefs), ...s.seen]);
  if (s.open) peers.add(s.open);
  const all = [...peers].filter((p) => p && normalizeTag(p).tag === p);
  const byName = (a, b) => a.localeCompare(b);
  const main = all.filter((p) => !readPref(s.prefs[p]).archived);
  const pinned = main.filter((p) => readPref(s.prefs[p]).pinned).sort(byName);
  const rest = main.filter((p) => !readPref(s.prefs[p]).pinned).sort(byName);
  const archived = all.filter((p) => readPref(s.prefs[p]).archived).sort(byName);
  const total = unreadTotal(s);
  return html`<div class="chat-panel">
    <p class="chat-unread muted small" aria-live="polite">${total > 0 ? t('people.chat_unread', '{n} unread', { n: total }) : ''}</p>
    ${all.length === 0
      ? html`<p class="muted no-chats">${t('people.no_chats', 'No conversations yet.')}</p>`
      : html`<ul class="people-list chats">${[...pinned, ...rest].map((p) => html`<${Row} key=${p} peer=${p} s=${s} />`)}</ul>`}
    ${archived.length > 0 && html`<details class="archived"><summary>${t('people.archived', 'Archived')}</summary>
      <ul class="people-list chats-archived">${archived.map((p) => html`<${Row} key=${p} peer=${p} s=${s} />`)}</ul></details>`}
    ${s.open && html`<${Conversation} peer=${s.open} onAsk=${setDialog} />`}
    ${dialog}
  </div>`;
}
