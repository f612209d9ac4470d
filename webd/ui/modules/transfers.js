// The Transfers view: Send (picked paths or browser files, a code typed or generated), Receive (a
// code and a destination), and one card per transfer with its progress, path and controls.
import { html, useState } from './html.js';
import { get, post, uploadFile } from './api.js';
import { t } from './i18n.js';
import { formatDuration, formatRate, formatSize } from './format.js';
import { notify, notifyError, WindowedList } from './panels.js';
import { useStore } from './store.js';
import { outside } from './outside.js';
import { settingsSaved } from './frame_state.js';
import { questions } from './sas.js';
import { endedWhole, isEnded, pausedIndex, removeCard, selectionDone, selectionPaused, transfers, updateCard, upsertCard } from './transfer_state.js';

const PATH_WORDS = {
  direct: () => t('path.direct', 'direct'),
  ice: () => t('path.ice', 'direct (ICE)'),
  relay: () => t('path.relay', 'relay'),
  https: () => t('path.https', 'HTTPS'),
  'https-relay': () => t('path.https_relay', 'HTTPS relay'),
};

const STATE_WORDS = {
  connecting: () => t('state_word.connecting', 'Connecting…'),
  connected: () => t('state_word.connected', 'Connected, waiting for the file list'),
  catalog: () => t('state_word.catalog', 'Choose the files to receive'),
  downloading: () => t('state_word.transferring', 'Transferring'),
  disconnected: () => t('state_word.disconnected', 'Disconnected'),
  hostingFanout: () => t('state_word.fanout', 'Serving several receivers'),
  done: () => t('state_word.done', 'Finished'),
  error: () => t('state_word.error', 'Failed'),
};

// The daemon's and the engine's own texts that reach a card as they are, in the page's language.
const KNOWN_TEXTS = {
  'timed out waiting for peer': () => t('reason.peer_timeout', 'timed out waiting for peer'),
};
const shownText = (text) => (KNOWN_TEXTS[text] ? KNOWN_TEXTS[text]() : outside(text));

const pathWord = (token) => (PATH_WORDS[token] ? PATH_WORDS[token]() : outside(token));
const fileLabel = (f) => outside(f.relPath ? f.relPath : f.name);

async function act(heading, f) {
  try {
    return await f();
  } catch (e) {
    if (e.kind === 'refused' || e.kind === 'notJson' || e.kind === 'locked') notifyError(heading, e);
    return null;
  }
}

// The chooser answers items as {path, name, size, isDir}.
export function pickedPaths(r) {
  if (!Array.isArray(r?.items)) return [];
  return r.items.map((i) => (typeof i === 'string' ? i : i?.path)).filter((p) => typeof p === 'string' && p);
}

// ---- Send -------------------------------------------------------------------------------------

function SendForm({ defaults }) {
  const [code, setCode] = useState('');
  const [paths, setPaths] = useState([]);
  const [uploads, setUploads] = useState({});
  const add = (items) => setPaths((old) => [...old, ...items.filter((p) => !old.includes(p))]);

  const pick = (kind) =>
    act(t('send.pick_failed', 'Choosing failed'), async () => {
      const r = await post('/api/pick', { kind });
      add(pickedPaths(r));
    });

  const sendBrowserFiles = async (files) => {
    for (const file of files) {
      const key = file.name + '/' + file.size + '/' + Math.random();
      setUploads((u) => ({ ...u, [key]: { name: file.name, sent: 0, total: file.size } }));
      const r = await act(t('send.upload_failed', 'Upload failed'), () =>
        uploadFile(file, (sent, total) => setUploads((u) => ({ ...u, [key]: { name: file.name, sent, total } }))),
      );
      setUploads((u) => {
        const next = { ...u };
        delete next[key];
        return next;
      });
      if (r && typeof r.path === 'string') add([r.path]);
    }
  };

  const onDrop = (e) => {
    e.preventDefault();
    const items = [...(e.dataTransfer?.items ?? [])];
    if (items.some((i) => i.webkitGetAsEntry?.()?.isDirectory)) {
      notify(t('send.folder_dropped', 'Folders cannot be dropped here: use “Choose folder…”.'));
      return;
    }
    sendBrowserFiles([...(e.dataTransfer?.files ?? [])]);
  };

  const generate = () =>
    act(t('send.gencode_failed', 'No code could be made'), async () => {
      const r = await get('/api/gencode');
      if (typeof r.code === 'string') setCode(r.code);
    });

  const start = () =>
    act(t('send.start_failed', 'Sending could not start'), async () => {
      await settingsSaved();  // a setting chosen just now is the one this hosting runs with
      const r = await post('/api/host', { code: code.trim(), paths });
      if (typeof r.transferId !== 'string') return;
      upsertCard(r.transferId, 'sender', { code: r.code ?? code.trim(), hostFiles: [] });
      setPaths([]);
      setCode('');
      refreshHostFiles(r.transferId);
    });

  return html`<section class="box" aria-labelledby="send-title">
    <h2 id="send-title">${t('send.title', 'Send')}</h2>
    <div class="row-buttons">
      <button type="button" onClick=${() => pick('files')}>${t('send.choose_files', 'Choose files…')}</button>
      <button type="button" onClick=${() => pick('folders')}>${t('send.choose_folder', 'Choose folder…')}</button>
      <label class="button">
        ${t('send.browser_files', 'Upload from this browser…')}
        <input type="file" multiple class="visually-hidden"
          onChange=${(e) => { sendBrowserFiles([...e.currentTarget.files]); e.currentTarget.value = ''; }} />
      </label>
    </div>
    <div class="drop" onDragOver=${(e) => e.preventDefault()} onDrop=${onDrop}>
      ${t('send.drop_here', 'Or drop files here')}
    </div>
    ${Object.entries(uploads).map(
      ([k, u]) => html`<div class="upload" key=${k}>
        <span class="name">${outside(u.name)}</span>
        <progress max=${u.total || 1} value=${u.sent} aria-label=${t('send.uploading', 'Uploading {name}', { name: outside(u.name) })}></progress>
      </div>`,
    )}
    ${paths.length > 0 &&
    html`<ul class="paths" aria-label=${t('send.chosen', 'Chosen')}>
      ${paths.map(
        (p) => html`<li key=${p}>
          <span class="name">${outside(p)}</span>
          <button type="button" class="quiet" onClick=${() => setPaths(paths.filter((x) => x !== p))}
            aria-label=${t('send.remove_path', 'Remove {name}', { name: outside(p) })}>×</button>
        </li>`,
      )}
    </ul>`}
    <label class="field">
      <span>${t('send.code', 'Room code (optional)')}</span>
      <input type="text" value=${code} onInput=${(e) => setCode(e.currentTarget.value)} spellcheck="false"
        autocomplete="off" />
    </label>
    <div class="row-buttons">
      <button type="button" onClick=${generate}>${t('send.generate', 'Generate code')}</button>
      <button type="button" class="primary" disabled=${!paths.length} onClick=${start}>
        ${t('send.start', 'Start sending')}
      </button>
    </div>
  </section>`;
}

export function refreshHostFiles(id) {
  return act(t('send.list_failed', 'The file list could not be read'), async () => {
    const r = await post('/api/host/files', { transferId: id });
    if (Array.isArray(r.files)) updateCard(id, (c) => ({ ...c, hostFiles: r.files }));
  });
}

// ---- Receive ----------------------------------------------------------------------------------

function ReceiveForm({ defaults }) {
  const [code, setCode] = useState('');
  const [dest, setDest] = useState(null);
  const folder = dest ?? defaults.downloadDir ?? '';

  const choose = () =>
    act(t('send.pick_failed', 'Choosing failed'), async () => {
      const r = await post('/api/pick', { kind: 'folders' });
      const [first] = pickedPaths(r);
      if (first) setDest(first);
    });

  const join = () =>
    act(t('receive.join_failed', 'Joining failed'), async () => {
      await settingsSaved();
      const r = await post('/api/join', { code: code.trim(), dest: folder });
      if (typeof r.transferId !== 'string') return;
      upsertCard(r.transferId, 'receiver', { code: code.trim(), dest: folder });
      setCode('');
    });

  return html`<section class="box" aria-labelledby="receive-title">
    <h2 id="receive-title">${t('receive.title', 'Receive')}</h2>
    <label class="field">
      <span>${t('receive.code', 'Room code')}</span>
      <input type="text" value=${code} onInput=${(e) => setCode(e.currentTarget.value)} spellcheck="false"
        autocomplete="off" />
    </label>
    <div class="field">
      <span id="dest-label">${t('receive.dest', 'Save to')}</span>
      <div class="dest" aria-labelledby="dest-label">
        <span class="name">${folder ? outside(folder) : t('receive.no_dest', 'No folder chosen')}</span>
        <button type="button" onClick=${choose}>${t('receive.choose_dest', 'Choose…')}</button>
      </div>
    </div>
    <div class="row-buttons">
      <button type="button" class="primary" disabled=${!code.trim() || !folder} onClick=${join}>
        ${t('receive.join', 'Join')}
      </button>
    </div>
  </section>`;
}

// ---- Cards ------------------------------------------------------------------------------------

function Progress({ card }) {
  const total = card.totalBytes ?? 0;
  const done = card.transferBytes ?? 0;
  // Under a byte a second nothing is moving: a meter decaying through a stall gives no rate to
  // show and no time to wait.
  const rate = (card.bytesPerSec ?? 0) >= 1 ? card.bytesPerSec : 0;
  const eta = rate > 0 && total > done ? ((total - done) / rate) * 1000 : 0;
  return html`<div class="progress">
    <progress max=${total || 1} value=${Math.min(done, total || 1)}
      aria-label=${t('card.progress', '{done} of {total}', { done: formatSize(done), total: formatSize(total) })}></progress>
    <div class="progress-line">
      ${card.fileName && html`<span class="name">${outside(card.fileName)}</span>`}
      <span>${t('card.progress', '{done} of {total}', { done: formatSize(done), total: formatSize(total) })}</span>
      ${rate > 0 && html`<span>${formatRate(rate)}</span>`}
      ${eta > 0 && html`<span>${t('common.eta', 'ETA')} ${formatDuration(eta)}</span>`}
    </div>
  </div>`;
}

function Badges({ card }) {
  return html`<div class="badges">
    ${card.path && html`<span class="badge">${pathWord(card.path)}</span>`}
    ${card.ipv6 && html`<span class="badge">IPv6</span>`}
    ${card.lan && html`<span class="badge">${t('card.lan', 'local network')}</span>`}
    ${card.relayLimited && html`<span class="badge warn">${t('card.relay_limited', 'relay limits the rate')}</span>`}
  </div>`;
}

function ReceiverRows({ receivers }) {
  if (!receivers.length) return null;
  return html`<table class="receivers">
    <caption>${t('card.receivers', 'Receivers')}</caption>
    <thead><tr>
      <th scope="col">${t('card.receiver', 'Receiver')}</th>
      <th scope="col">${t('card.code', 'Security code')}</th>
      <th scope="col">${t('card.share', 'Received')}</th>
      <th scope="col">${t('card.rate', 'Rate')}</th>
    </tr></thead>
    <tbody>
      ${receivers.map(
        (r, i) => html`<tr key=${i}>
          <td>#${outside(r.tag)}</td><td>${outside(r.sas)}</td>
          <td>${Math.round(Math.max(0, Math.min(1, r.frac ?? 0)) * 100)} %</td>
          <td>${formatRate(r.bytesPerSec)}${r.relayed ? ' · ' + t('path.relay', 'relay') : ''}</td>
        </tr>`,
      )}
    </tbody>
  </table>`;
}

function Details({ card, settled }) {
  const hashing = (card.files ?? []).filter((f) => f.hashing);
  const links = (card.links ?? []).filter((l) => l.bytesPerSec > 0);
  return html`
    ${card.reconnecting &&
    html`<p class="warn-text">${t('card.reconnecting', 'Reconnecting…')}${card.reason ? ' ' + shownText(card.reason) : ''}</p>`}
    ${hashing.map(
      (f) => html`<p class="muted" key=${'h' + f.index}>
        ${t('card.hashing', 'The sender is still hashing {name}', { name: fileLabel(f) })}
        ${f.hashEtaMs ? ' · ' + formatDuration(f.hashEtaMs) : ''}
      </p>`,
    )}
    ${card.bottleneck && !settled &&
    html`<p class="muted">${t('bn.line', 'Likely bottleneck: {what}', { what: t('bn.' + card.bottleneck, outside(card.bottleneck)) })}</p>`}
    ${links.length > 0 &&
    html`<ul class="links" aria-label=${t('card.links', 'Links')}>
      ${links.map((l, i) => html`<li key=${i}>${outside(l.name)}: ${formatRate(l.bytesPerSec)}</li>`)}
    </ul>`}
    <${ReceiverRows} receivers=${card.receivers ?? []} />
    ${card.errorCode === 'upgradeRequired'
      ? html`<p class="error-text" role="alert">${t('card.upgrade', 'This version of Quarn is too old for the server. Update Quarn, then try again.')}</p>`
      : card.error && html`<p class="error-text" role="alert">${t('card.failed', 'The transfer failed')}: ${shownText(card.error)}</p>`}
    ${(card.notices ?? []).length > 0 &&
    html`<ul class="card-notices" aria-label=${t('card.notices', 'Notices')}>
      ${card.notices.map((n, i) => html`<li key=${i}>${shownText(n)}</li>`)}
    </ul>`}`;
}

function SpeedTest({ card }) {
  const [info, setInfo] = useState(null);
  const id = card.id;
  const start = () =>
    act(t('speed.failed', 'The speed test could not start'), async () => {
      await post(card.role === 'sender' ? '/api/host/speedtest' : '/api/speedtest', { transferId: id });
      // The rates reach the receiving side's card only: a sending card has no end to wait for.
      if (card.role === 'receiver') updateCard(id, (c) => ({ ...c, speed: { rate: 0, running: true, final: false }, speedStopped: false }));
    });
  // A stopped run sends nothing when it ends, so the card goes back to its idle state at once and
  // takes no later rate of that run as a sign that it still goes on.
  const cancel = () =>
    act(t('speed.cancel_failed', 'Stopping the speed test failed'), async () => {
      await post('/api/speedtest/cancel', { transferId: id });
      updateCard(id, (c) => ({ ...c, speed: null, speedStopped: true }));
    });
  const details = () =>
    act(t('speed.info_failed', 'The connection details could not be read'), async () => setInfo(await post('/api/speedtest/info', { transferId: id })));
  // Every sender answers a receiver's speed test once the list has come; the daemon's flag says so
  // earlier.
  const connected = card.state === 'catalog' || card.state === 'downloading';
  if (card.role === 'receiver' && !card.peerCanSpeedtest && !connected) return null;
  return html`<div class="speedtest">
    <div class="row-buttons">
      ${card.speed?.running
        ? html`<button type="button" onClick=${cancel}>${t('speed.cancel', 'Stop speed test')}</button>`
        : html`<button type="button" onClick=${start}>${t('speed.start', 'Speed test')}</button>`}
      <button type="button" onClick=${details}>${t('speed.info', 'Connection details')}</button>
    </div>
    ${card.speed &&
    html`<p>${card.speed.final ? t('speed.result', 'Speed test result: {rate}', { rate: formatRate(card.speed.rate) }) : t('speed.live', 'Measuring: {rate}', { rate: formatRate(card.speed.rate) })}</p>`}
    ${info &&
    html`<dl class="info">
      ${Object.entries(info)
        .filter(([, v]) => typeof v !== 'object')
        .map(([k, v]) => html`<dt key=${'k' + k}>${outside(k)}</dt><dd key=${'v' + k}>${outside(String(v))}</dd>`)}
    </dl>`}
  </div>`;
}

// An ended card keeps its list but offers no edits: the session they would go to is over.
function HostFiles({ card, ended }) {
  const id = card.id;
  const addPicked = (kind) =>
    act(t('send.add_failed', 'Adding failed'), async () => {
      const picked = await post('/api/pick', { kind });
      const paths = pickedPaths(picked);
      if (!paths.length) return;
      await post('/api/host/add', { transferId: id, paths });
      await refreshHostFiles(id);
    });
  const removeFile = (index) =>
    act(t('send.remove_failed', 'Removing failed'), async () => {
      await post('/api/host/remove', { transferId: id, index });
      await refreshHostFiles(id);
    });
  const clear = () =>
    act(t('send.remove_failed', 'Removing failed'), async () => {
      await post('/api/host/clear', { transferId: id });
      await refreshHostFiles(id);
    });
  const files = card.hostFiles ?? [];
  return html`<div class="host-files">
    ${files.length > 0 &&
    html`<${WindowedList} items=${files} label=${t('card.offered', 'Offered files')}
      row=${(f) => html`<span class="name">${fileLabel(f)}</span>
        <span class="size">${formatSize(f.size)}</span>
        ${!ended &&
        html`<button type="button" class="quiet" onClick=${() => removeFile(f.index)}
          aria-label=${t('send.remove_path', 'Remove {name}', { name: fileLabel(f) })}>×</button>`}`} />`}
    ${!ended &&
    html`<div class="row-buttons">
      <button type="button" onClick=${() => addPicked('files')}>${t('send.add_files', 'Add files…')}</button>
      <button type="button" onClick=${() => addPicked('folders')}>${t('send.add_folder', 'Add folder…')}</button>
      <button type="button" disabled=${!files.length} onClick=${clear}>${t('send.clear', 'Remove all')}</button>
    </div>`}
  </div>`;
}

function PeerFiles({ card }) {
  const id = card.id;
  const files = card.files ?? [];
  const selected = new Set(card.selected ?? []);
  const toggle = (index) =>
    updateCard(id, (c) => {
      const s = new Set(c.selected);
      if (s.has(index)) s.delete(index);
      else s.add(index);
      return { ...c, selected: [...s] };
    });
  const all = () => updateCard(id, (c) => ({ ...c, selected: files.map((f) => f.index) }));
  const download = () =>
    act(t('receive.download_failed', 'The download could not start'), async () => {
      const indices = [...selected].sort((a, b) => a - b);
      await post('/api/download', { transferId: id, indices });
      updateCard(id, (c) => ({
        ...c,
        requested: [...c.requested, ...indices.filter((i) => !c.requested.includes(i))],
        paused: (c.paused ?? []).filter((i) => !indices.includes(i)),
        selected: [],
        askedHere: true,
      }));
    });
  const pause = () =>
    act(t('receive.pause_failed', 'Pausing failed'), async () => {
      await post('/api/pause', { transferId: id });
      updateCard(id, (c) => {
        const i = pausedIndex(c);
        return i === undefined || (c.paused ?? []).includes(i) ? c : { ...c, paused: [...(c.paused ?? []), i] };
      });
    });
  if (!files.length) return null;
  return html`<div class="peer-files">
    <${WindowedList} items=${files} label=${t('card.peer_files', 'Files on offer')}
      row=${(f) => html`<label class="check">
        <input type="checkbox" checked=${selected.has(f.index)} onChange=${() => toggle(f.index)} />
        <span class="name">${fileLabel(f)}</span>
        <span class="size">${formatSize(f.size)}</span>
      </label>`} />
    <div class="row-buttons">
      <button type="button" onClick=${all}>${t('receive.select_all', 'Select all')}</button>
      <button type="button" class="primary" disabled=${!selected.size} onClick=${download}>
        ${t('receive.download', 'Receive selected')}
      </button>
      <button type="button" disabled=${card.state !== 'downloading' || selectionDone(card) || selectionPaused(card)} onClick=${pause}>${t('receive.pause', 'Pause')}</button>
    </div>
    ${card.ready.length > 0 &&
    html`<ul class="ready" aria-label=${t('receive.ready', 'Received files')}>
      ${card.ready.map((r, i) => html`<li key=${i}><span class="name">${outside(r.name)}</span> · ${formatSize(r.size)} · ${formatRate(r.rate)}</li>`)}
    </ul>`}
  </div>`;
}

// Whether this card's security code is asked in a dialog now: the question names the code and the
// side, not the transfer.
const asked = (card, list) =>
  !!card.sas && list.some((q) => q.sas === card.sas && (q.role === 'sending') === (card.role === 'sender'));

// A card as a screen reader names it: its side, what it moves (the file moving, else the first one
// on offer, else the person or the room code) and its state word.
function cardLabel(card, word) {
  const kind = card.role === 'sender' ? t('card.sending', 'Sending') : t('card.receiving', 'Receiving');
  const listed = (card.role === 'sender' ? card.hostFiles : card.files) ?? [];
  const name = card.fileName ? outside(card.fileName)
    : listed.length ? fileLabel(listed[0])
    : card.peerTag ? '@' + outside(card.peerTag)
    : outside(card.code ?? '');
  return name ? `${kind}: ${name} · ${word}` : `${kind} · ${word}`;
}

function Card({ card }) {
  const ended = isEnded(card);
  const { list: open } = useStore(questions);
  // The daemon goes on reporting the last file of a finished selection as the one moving.
  const settled = selectionDone(card);
  const paused = !ended && selectionPaused(card);
  // A host with nothing requested yet (totalBytes 0) is waiting for its receiver.
  const word = !ended && asked(card, open)
    ? t('sas.verify_title', 'Verify the security code')
    : settled
      ? t('client.saved', '✓ saved')
      : paused
        ? t('state_word.paused', 'Paused')
      : endedWhole(card)
        ? t('state_word.done', 'Finished')
      : card.state === 'hosting'
        ? card.totalBytes > 0
          ? t('state_word.transferring', 'Transferring')
          : t('state_word.waiting', 'Waiting for the receiver')
        : STATE_WORDS[card.state]
          ? STATE_WORDS[card.state]()
          : outside(card.state);
  // An ended card goes once the daemon is told, also when it has dropped the session already.
  const end = async () => {
    const told = await act(t('card.end_failed', 'Ending the transfer failed'), () =>
      post('/api/disconnect', { transferId: card.id }).catch((e) => {
        if (ended && e.status === 404) return {};
        throw e;
      }),
    );
    if (ended && told) removeCard(card.id);
  };
  return html`<article class=${'card' + (ended ? ' ended' : '')} data-id=${card.id} aria-label=${cardLabel(card, word)}>
    <header>
      <h3>${card.role === 'sender' ? t('card.sending', 'Sending') : t('card.receiving', 'Receiving')}</h3>
      <span class="state">${word}</span>
      <button type="button" class="quiet" onClick=${end}>
        ${ended ? t('card.dismiss', 'Dismiss') : t('card.disconnect', 'Disconnect')}
      </button>
    </header>
    ${card.peerTag && html`<p class="peer-tag">${card.role === 'sender' ? t('card.to_person', 'To {tag}', { tag: '@' + outside(card.peerTag) }) : t('card.from_person', 'From {tag}', { tag: '@' + outside(card.peerTag) })}</p>`}
    ${card.code && html`<p class="code">${t('card.room_code', 'Room code')}: <code>${outside(card.code)}</code></p>`}
    ${card.sas && html`<p>${t('card.code', 'Security code')}: <strong>${outside(card.sas)}</strong></p>`}
    <${Badges} card=${card} />
    ${!ended && !settled && !paused && card.totalBytes > 0 && html`<${Progress} card=${card} />`}
    <${Details} card=${card} settled=${settled || paused} />
    ${card.role === 'sender' ? html`<${HostFiles} card=${card} ended=${ended} />` : html`<${PeerFiles} card=${card} />`}
    ${!ended && html`<${SpeedTest} card=${card} />`}
  </article>`;
}

export function TransfersView({ defaults }) {
  const { cards } = useStore(transfers);
  const list = Object.values(cards);
  return html`<div class="transfers">
    <div class="forms">
      <${SendForm} defaults=${defaults} />
      <${ReceiveForm} defaults=${defaults} />
    </div>
    <section aria-labelledby="cards-title">
      <h2 id="cards-title">${t('transfers.title', 'Transfers')}</h2>
      ${list.length
        ? html`<div class="cards">${list.map((c) => html`<${Card} key=${c.id} card=${c} />`)}</div>`
        : html`<p class="muted">${t('transfers.none', 'No transfers yet.')}</p>`}
    </section>
  </div>`;
}
