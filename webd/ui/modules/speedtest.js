// The server speed test: a known server or a typed one, QUIC or HTTPS, streams, seconds and
// bonded addresses (the choices kept as `speedtest_*` settings), start and cancel, the live stage
// and the history newest first. The status is read every 400 ms while this view is shown.
import { html, useEffect, useRef, useState } from './html.js';
import { get, post } from './api.js';
import { language, t } from './i18n.js';
import { formatRate } from './format.js';
import { notifyError } from './panels.js';
import { useStore } from './store.js';
import { frame, saveSetting } from './frame_state.js';
import { InterfaceChoice } from './interfaces.js';
import { BenchCard } from './bench.js';

export const SPEEDTEST_POLL_MS = 400;
const RUNNING = ['connecting', 'ping', 'down', 'up'];
const OTHER = '\u0000other';

const rate = (v) => (typeof v === 'number' && Number.isFinite(v) ? formatRate(v) : '—');
const ping = (v) => (typeof v === 'number' && Number.isFinite(v) ? new Intl.NumberFormat(language(), { maximumFractionDigits: 1 }).format(v) + ' ms' : '—');

function clampInt(text, low, high) {
  const n = Math.round(Number(text));
  return Number.isFinite(n) ? Math.min(high, Math.max(low, n)) : null;
}

function useStatus() {
  const [status, setStatus] = useState(null);
  const loop = useRef({ timer: null, live: true, text: '', asked: 0 });
  const read = async () => {
    clearTimeout(loop.current.timer);
    const asked = ++loop.current.asked;
    let s = null;
    try {
      s = await get('/api/st/status');
    } catch {
      s = null;
    }
    // A read overtaken by a later one (a start or cancel reads at once) is dropped: its answer may
    // be older than the one shown, and the later read keeps the one poll going.
    if (!loop.current.live || asked !== loop.current.asked) return;
    // Most reads repeat the last one; nothing is drawn for them.
    const text = s ? JSON.stringify(s) : '';
    if (s && text !== loop.current.text) {
      loop.current.text = text;
      setStatus(s);
    }
    loop.current.timer = setTimeout(read, SPEEDTEST_POLL_MS);
  };
  useEffect(() => {
    read();
    return () => {
      loop.current.live = false;
      clearTimeout(loop.current.timer);
    };
  }, []);
  return [status, read];
}

function ServerChoice({ settings, known, locked }) {
  const stored = typeof settings.speedtest_server === 'string' ? settings.speedtest_server : '';
  const isKnown = !stored || known.some((k) => k.url === stored);
  const [typing, setTyping] = useState(!isKnown);
  const [text, setText] = useState(isKnown ? '' : stored);
  const selected = typing ? OTHER : stored || known[0]?.url || OTHER;
  return html`<div>
    <label class="field">
      <span>${t('web.st_server', 'Server')}</span>
      <select value=${selected} disabled=${locked} onChange=${(e) => {
        const v = e.currentTarget.value;
        if (v === OTHER) {
          setTyping(true);
          return;
        }
        setTyping(false);
        saveSetting({ speedtest_server: v });
      }}>
        ${known.map((k) => html`<option key=${k.url} value=${k.url}>${k.name || k.url}</option>`)}
        <option value=${OTHER}>${t('web.st_other', 'Another server…')}</option>
      </select>
    </label>
    ${typing && html`<label class="field">
      <span>${t('web.st_address', 'Server address')}</span>
      <input type="text" value=${text} placeholder="https://" spellcheck="false" disabled=${locked}
        onInput=${(e) => setText(e.currentTarget.value)}
        onChange=${(e) => saveSetting({ speedtest_server: e.currentTarget.value.trim() })} />
    </label>`}
  </div>`;
}

function Live({ status }) {
  const stage = status.stage;
  const word = {
    connecting: t('web.st_connecting', 'Connecting…'),
    ping: t('web.st_pinging', 'Measuring the round trip…'),
    down: t('web.st_down_live', 'Download: {rate}', { rate: rate(status.liveBps) }),
    up: t('web.st_up_live', 'Upload: {rate}', { rate: rate(status.liveBps) }),
  }[stage];
  return html`<div class="st-live" role="status">
    ${word && html`<p class="st-stage">${word}</p>`}
    ${stage === 'failed' && typeof status.error === 'string' && html`<p class="error-text">${t('web.st_failed', 'The speed test failed: {error}', { error: status.error })}</p>`}
    ${stage === 'done' && html`<dl class="info st-result">
      <dt>${t('web.st_server', 'Server')}</dt><dd>${status.serverName}</dd>
      <dt>${t('web.st_ping', 'Round trip')}</dt><dd>${ping(status.pingMs)}</dd>
      <dt>${t('web.st_down', 'Download')}</dt><dd class="st-down">${rate(status.downBps)}</dd>
      <dt>${t('web.st_up', 'Upload')}</dt><dd class="st-up">${rate(status.upBps)}</dd>
    </dl>`}
  </div>`;
}

function History({ history }) {
  if (!history.length) return null;
  return html`<div class="table-wrap"><table class="receivers st-history">
    <caption>${t('web.st_history', 'Earlier runs')}</caption>
    <thead><tr>
      <th scope="col">${t('web.st_when', 'When')}</th>
      <th scope="col">${t('web.st_server', 'Server')}</th>
      <th scope="col">${t('web.st_transport', 'Transport')}</th>
      <th scope="col">${t('web.st_ping', 'Round trip')}</th>
      <th scope="col">${t('web.st_down', 'Download')}</th>
      <th scope="col">${t('web.st_up', 'Upload')}</th>
    </tr></thead>
    <tbody>
      ${history.map(
        (h, i) => html`<tr key=${i}>
          <td>${typeof h.whenMs === 'number' ? new Date(h.whenMs).toLocaleTimeString(language()) : '—'}</td>
          <td>${h.serverName ?? ''}</td>
          <td>${h.transport ?? ''} · ${h.streams ?? ''} × ${h.secs ?? ''} s${h.multiconnect ? ' · ' + t('web.st_bonded', 'bonded') : ''}</td>
          <td>${ping(h.pingMs)}</td>
          <td class="st-down">${rate(h.downBps)}</td>
          <td class="st-up">${rate(h.upBps)}</td>
        </tr>`,
      )}
    </tbody>
  </table></div>`;
}

export function ServerSpeedtest() {
  const f = useStore(frame);
  const [status, refresh] = useStatus();
  const [ifaces, setIfaces] = useState([]);
  const settings = f.settingsLocked ? {} : f.settings;
  const locked = f.settingsLocked;
  const known = Array.isArray(status?.knownServers) ? status.knownServers.filter((k) => k && typeof k.url === 'string') : [];
  const transport = settings.speedtest_transport === 'https' ? 'https' : 'quic';
  const streams = Number.isInteger(settings.speedtest_streams) ? settings.speedtest_streams : 8;
  const secs = Number.isInteger(settings.speedtest_secs) ? settings.speedtest_secs : 10;
  const multi = !!settings.speedtest_multiconnect;
  const running = RUNNING.includes(status?.stage);

  const start = async () => {
    const server = typeof settings.speedtest_server === 'string' && settings.speedtest_server.trim() ? settings.speedtest_server : known[0]?.url ?? '';
    const body = { server, transport, streams, secs, multiconnect: multi, interfaces: multi ? ifaces : [] };
    try {
      await post('/api/st/start', body);
    } catch (e) {
      if (e.kind === 'refused' || e.kind === 'notJson') notifyError(t('speed.failed', 'The speed test could not start'), e);
    }
    refresh();
  };
  const cancel = async () => {
    try {
      await post('/api/st/cancel');
    } catch (e) {
      if (e.kind === 'refused' || e.kind === 'notJson') notifyError(t('speed.cancel_failed', 'Stopping the speed test failed'), e);
    }
    refresh();
  };

  return html`<section class="box speedtest" aria-labelledby="st-title">
    <h2 id="st-title">${t('web.st_title', 'Server speed test')}</h2>
    ${!status
      ? html`<p class="muted">${t('state.loading', 'Loading…')}</p>`
      : html`<${ServerChoice} settings=${settings} known=${known} locked=${locked} />
        <div class="pair">
          <label class="field">
            <span>${t('web.st_transport', 'Transport')}</span>
            <select value=${transport} disabled=${locked} onChange=${(e) => saveSetting({ speedtest_transport: e.currentTarget.value })}>
              <option value="quic">QUIC</option>
              <option value="https">HTTPS</option>
            </select>
          </label>
          <label class="field">
            <span>${t('web.st_streams', 'Streams')}</span>
            <input type="number" min="1" max="16" value=${streams} disabled=${locked}
              onChange=${(e) => { const n = clampInt(e.currentTarget.value, 1, 16); if (n !== null) saveSetting({ speedtest_streams: n }); }} />
          </label>
          <label class="field">
            <span>${t('web.st_secs', 'Seconds each way')}</span>
            <input type="number" min="1" max="20" value=${secs} disabled=${locked}
              onChange=${(e) => { const n = clampInt(e.currentTarget.value, 1, 20); if (n !== null) saveSetting({ speedtest_secs: n }); }} />
          </label>
        </div>
        <label class="check setting">
          <input type="checkbox" checked=${multi} disabled=${locked} onChange=${(e) => saveSetting({ speedtest_multiconnect: e.currentTarget.checked })} />
          <span>${t('web.multiconnect', 'Bond several network links (multiconnect)')}</span>
        </label>
        ${multi && html`<${InterfaceChoice} label=${t('web.ifaces', 'Addresses to bond')} chosen=${ifaces} onChange=${setIfaces} />`}
        <div class="actions">
          <button type="button" class="primary" disabled=${running} onClick=${start}>${t('web.st_start', 'Start')}</button>
          ${running && html`<button type="button" onClick=${cancel}>${t('common.cancel', 'Cancel')}</button>`}
        </div>
        <${Live} status=${status} />
        <${History} history=${Array.isArray(status.history) ? status.history : []} />`}
  </section>`;
}

export function SpeedtestView() {
  return html`<div class="speed-view">
    <h1 class="visually-hidden">${t('speedtest.title', 'Speed test')}</h1>
    <div class="forms">
      <${ServerSpeedtest} />
      <${BenchCard} />
    </div>
  </div>`;
}
