// The Settings view: Transfers, Appearance, Security and Privacy. Each control writes a patch of
// its own keys only and does not wait; while the profile is locked the built-in defaults are shown
// and every control is disabled.
import { html, useState } from './html.js';
import { post } from './api.js';
import { LANGUAGES, t } from './i18n.js';
import { useStore } from './store.js';
import { frame, saveSetting, switchLanguage } from './frame_state.js';
import { notifyError } from './panels.js';
import { InterfaceChoice } from './interfaces.js';
import { DiagnosticsLine } from './diagnostics.js';
import { pickedPaths } from './transfers.js';
import { FirewallCard } from './firewall.js';

// What a setting reads as when the file does not hold it.
const BUILT_IN = {
  transport: 'auto',
  cipher: 'auto',
  relay: false,
  no_fallback: false,
  force_turn: false,
  allow_fanout: false,
  multiconnect: false,
  selected_ifaces: [],
  bandwidth_mbps: 0,
  compress_codec: 'off',
  compress_level: 'default',
  gen_words: false,
  theme: 'auto',
  speed_units: 'mbps',
  storage_units: 'mb',
  security_profile: 'standard',
  enforce_verification: false,
  share_usage: true,
  share_diagnostics: true,
  diagnostics_enabled: true,
};

const value = (settings, key) => settings[key] ?? BUILT_IN[key];

function Toggle({ s, k, label, hint, disabled }) {
  return html`<label class="check setting">
    <input type="checkbox" name=${k} checked=${!!value(s.settings, k)} disabled=${s.locked || disabled}
      onChange=${(e) => saveSetting({ [k]: e.currentTarget.checked })} />
    <span>${label}${hint && html`<span class="hint muted">${hint}</span>`}</span>
  </label>`;
}

function Choice({ s, k, label, options, onPick, current: shown }) {
  const current = shown ?? String(value(s.settings, k));
  return html`<label class="field">
    <span>${label}</span>
    <select name=${k} value=${current} disabled=${s.locked}
      onChange=${(e) => (onPick ? onPick(e.currentTarget.value) : saveSetting({ [k]: e.currentTarget.value }))}>
      ${options.map(([v, text]) => html`<option key=${v} value=${v}>${text}</option>`)}
    </select>
  </label>`;
}

function SignalField({ s }) {
  const stored = s.settings.signal ?? '';
  const [text, setText] = useState(null);
  const shown = text ?? stored;
  const commit = () => {
    if (text === null) return;
    const next = text.trim();
    setText(null);
    if (next !== stored) saveSetting({ signal: next });
  };
  return html`<label class="field">
    <span>${t('web.signal', 'Hub address')}</span>
    <input type="text" name="signal" value=${shown} placeholder=${s.defaults.signalUrl ?? ''} disabled=${s.locked} spellcheck="false"
      onInput=${(e) => setText(e.currentTarget.value)} onChange=${commit}
      onKeyDown=${(e) => e.key === 'Enter' && commit()} />
  </label>`;
}

function BandwidthField({ s }) {
  const stored = Number(value(s.settings, 'bandwidth_mbps')) || 0;
  const [text, setText] = useState(null);
  const commit = () => {
    if (text === null) return;
    const n = Number(text.replace(',', '.'));
    setText(null);
    if (Number.isFinite(n) && n >= 0 && n !== stored) saveSetting({ bandwidth_mbps: n });
  };
  return html`<label class="field">
    <span>${t('web.bandwidth', 'Bandwidth limit (Mbit/s, 0 for none)')}</span>
    <input type="number" name="bandwidth_mbps" min="0" step="any" value=${text ?? String(stored)} disabled=${s.locked}
      onInput=${(e) => setText(e.currentTarget.value)} onChange=${commit} />
  </label>`;
}

function DownloadFolder({ s }) {
  const folder = s.settings.out_dir || s.defaults.downloadDir || '';
  const choose = async () => {
    try {
      const r = await post('/api/pick', { kind: 'folders' });
      const [path] = pickedPaths(r);
      if (path) saveSetting({ out_dir: path });
    } catch (e) {
      if (e.kind === 'refused' || e.kind === 'notJson') notifyError(t('send.pick_failed', 'Choosing failed'), e);
    }
  };
  return html`<div class="field">
    <span id="out-dir-label">${t('web.out_dir', 'Download folder')}</span>
    <div class="dest" aria-labelledby="out-dir-label">
      <span class="name">${folder}</span>
      <button type="button" disabled=${s.locked} onClick=${choose}>${t('receive.choose_dest', 'Choose…')}</button>
    </div>
  </div>`;
}

function TransfersGroup({ s }) {
  const multi = !!value(s.settings, 'multiconnect');
  return html`<section class="box" aria-labelledby="set-transfers">
    <h2 id="set-transfers">${t('nav.transfers', 'Transfers')}</h2>
    <${SignalField} s=${s} />
    <div class="pair">
      <${Choice} s=${s} k="transport" label=${t('web.transport', 'Transport')} options=${[
        ['auto', t('web.auto', 'Automatic')], ['quic', 'QUIC'], ['https', t('web.transport_https', 'TLS over TCP')]]} />
      <${Choice} s=${s} k="cipher" label=${t('web.cipher', 'Cipher')} options=${[
        ['auto', t('web.auto', 'Automatic')], ['aes128', 'AES-128-GCM'], ['aes256', 'AES-256-GCM'], ['chacha20', 'ChaCha20-Poly1305']]} />
    </div>
    <${Toggle} s=${s} k="relay" label=${t('web.relay', 'Always go through a relay')} />
    <${Toggle} s=${s} k="no_fallback" label=${t('web.no_fallback', 'No fallback to slower routes')} />
    <${Toggle} s=${s} k="force_turn" label=${t('web.force_turn', 'TURN only')} />
    <${Toggle} s=${s} k="allow_fanout" label=${t('web.allow_fanout', 'Let several receivers join one code')} />
    <${Toggle} s=${s} k="multiconnect" label=${t('web.multiconnect', 'Bond several network links (multiconnect)')} />
    ${multi && html`<${InterfaceChoice} label=${t('web.ifaces', 'Addresses to bond')} chosen=${value(s.settings, 'selected_ifaces')}
      disabled=${s.locked} onChange=${(list) => saveSetting({ selected_ifaces: list })} />`}
    <${BandwidthField} s=${s} />
    <div class="pair">
      <${Choice} s=${s} k="compress_codec" label=${t('web.compress_codec', 'Compression')} options=${[
        ['off', t('web.off', 'Off')], ['zstd', 'zstd'], ['lz4', 'LZ4']]} />
      <${Choice} s=${s} k="compress_level" label=${t('web.compress_level', 'Compression level')} options=${[
        ['fast', t('web.level_fast', 'Fast')], ['default', t('web.level_default', 'Default')], ['max', t('web.level_max', 'Maximum')]]} />
    </div>
    <${Toggle} s=${s} k="gen_words" label=${t('web.gen_words', 'Room codes made of words')} />
    <${DownloadFolder} s=${s} />
    <${FirewallCard} />
  </section>`;
}

function AppearanceGroup({ s }) {
  return html`<section class="box" aria-labelledby="set-appearance">
    <h2 id="set-appearance">${t('web.appearance', 'Appearance')}</h2>
    <${Choice} s=${s} k="language" label=${t('frame.language', 'Language')} options=${LANGUAGES}
      current=${s.language} onPick=${(code) => switchLanguage(code)} />
    <${Choice} s=${s} k="theme" label=${t('web.theme', 'Theme')} options=${[
      ['auto', t('web.theme_auto', 'As the system')], ['light', t('web.theme_light', 'Light')], ['dark', t('web.theme_dark', 'Dark')]]} />
    <${Choice} s=${s} k="speed_units" label=${t('web.speed_units', 'Speed units')} options=${[
      ['mbps', t('web.units_mbps', 'Mbit/s (bits)')], ['mbs', t('web.units_mbs', 'MB/s (bytes)')]]} />
    <${Choice} s=${s} k="storage_units" label=${t('web.storage_units', 'Storage units')} options=${[
      ['mb', 'MB'], ['gb', 'GB'], ['mib', 'MiB']]} />
  </section>`;
}

const PROFILES = [
  ['simple', 'Simple', 'Transfers never wait: the code is shown, and comparing it is entirely up to you.'],
  ['standard', 'Standard', 'Recommended. Transfers wait for you to confirm the code when the other side asks for it.'],
  ['paranoid', 'Paranoid', 'Every transfer waits until you confirm the code, the other side is asked to confirm too, and relays are never used — some connections will fail instead of going through a middleman.'],
];

function SecurityGroup({ s }) {
  const current = value(s.settings, 'security_profile');
  const paranoid = current === 'paranoid';
  return html`<section class="box" aria-labelledby="set-security">
    <h2 id="set-security">${t('web.security', 'Security')}</h2>
    <fieldset class="profiles" disabled=${s.locked}>
      <legend>${t('security.level', 'Security level')}</legend>
      ${PROFILES.map(
        ([p, name, hint]) => html`<label class="check setting" key=${p}>
          <input type="radio" name="security_profile" value=${p} checked=${current === p}
            onChange=${() => saveSetting({ security_profile: p })} />
          <span>${t('security.' + p, name)}<span class="hint muted">${t('security.' + p + '_hint', hint)}</span></span>
        </label>`,
      )}
    </fieldset>
    <${Toggle} s=${s} k="enforce_verification" disabled=${paranoid}
      label=${t('settings.enforce_verification', 'Enforce verification code check')}
      hint=${paranoid
        ? t('settings.enforce_verification_locked', 'The Paranoid security level already pauses every transfer for this check.')
        : t('settings.enforce_verification_hint', 'Every new transfer pauses until you confirm the security code.')} />
  </section>`;
}

function PrivacyGroup({ s }) {
  return html`<section class="box" aria-labelledby="set-privacy">
    <h2 id="set-privacy">${t('web.privacy', 'Privacy')}</h2>
    <${Toggle} s=${s} k="share_usage" label=${t('web.share_usage', 'Share anonymous usage figures')} />
    <${Toggle} s=${s} k="share_diagnostics" label=${t('web.share_diagnostics', 'Share connection diagnostics')} />
    <${Toggle} s=${s} k="diagnostics_enabled" label=${t('web.diagnostics_enabled', 'Keep a local diagnostics ledger on this device')} />
    <${DiagnosticsLine} />
  </section>`;
}

export function SettingsView() {
  const f = useStore(frame);
  const s = { settings: f.settingsLocked ? {} : f.settings, defaults: f.defaults, locked: f.settingsLocked, language: f.language };
  return html`<div class="settings">
    <h1 class="visually-hidden">${t('settings.title', 'Settings')}</h1>
    <div class="forms">
      <${TransfersGroup} s=${s} />
      <div class="stack">
        <${AppearanceGroup} s=${s} />
        <${SecurityGroup} s=${s} />
        <${PrivacyGroup} s=${s} />
      </div>
    </div>
  </div>`;
}
