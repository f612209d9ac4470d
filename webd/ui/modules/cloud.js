// The Cloud view: the account strip (plan, storage, this month's traffic, the lane and the stored
// speed-test figures), then files, share links, portals and packages, branding and the speed test.
// Signed out, it shows the sign-in and nothing else.
import { outside } from './outside.js';
import { html, useEffect } from './html.js';
import { t } from './i18n.js';
import { formatRate, formatSize } from './format.js';
import { useStore } from './store.js';
import { account, SignInChoices, signedOut } from './account.js';
import { cloudAccount, cloudAct, cloudNav, cloudPost, loadCloudStatus } from './cloud_api.js';
import { CloudFiles } from './cloud_files.js';
import { CloudTransfersPanel, pollCloudTransfers } from './cloud_transfers.js';
import { CloudSpeedtest } from './cloud_speedtest.js';
import { SharesView } from './shares.js';
import { PortalsView } from './portals.js';
import { PackagesView } from './packages.js';
import { BrandingView } from './branding.js';

const TABS = [
  ['files', () => t('cloud.files', 'Files'), () => html`<${CloudFiles} />`],
  ['shares', () => t('share.title', 'Share links'), () => html`<${SharesView} />`],
  ['portals', () => t('request.title', 'Request files'), () => html`<div class="forms"><${PortalsView} /><${PackagesView} /></div>`],
  ['branding', () => t('settings.sec_branding', 'Branding'), () => html`<${BrandingView} />`],
  ['speed', () => t('cloud.st_title', 'Cloud speed test'), () => html`<${CloudSpeedtest} />`],
];

const n = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function Meter({ label, used, limit, className }) {
  const capped = limit > 0;
  return html`<div class=${'meter ' + className}>
    <div class="meter-text">${label}: ${capped
      ? t('cloud.used_of', '{used} of {limit}', { used: formatSize(used), limit: formatSize(limit) })
      : t('cloud.used_unlimited', '{used} (no limit)', { used: formatSize(used) })}</div>
    ${capped && html`<progress max=${limit} value=${Math.min(used, limit)} aria-label=${label}></progress>`}
  </div>`;
}

async function forget() {
  await cloudAct(t('cloud.forget_failed', 'The figures could not be forgotten'), () => cloudPost('/api/cloud/speedtest-forget', {}));
  loadCloudStatus();
}

function StatusStrip({ s }) {
  const limits = s.limits ?? {};
  const traffic = s.traffic ?? {};
  const st = s.speedtest;
  return html`<section class="box cloud-status" aria-labelledby="cs-title">
    <h2 id="cs-title">${t('cloud.account_title', 'Account & usage')}</h2>
    <div class="cs-grid">
      <div class="cs-plan">${t('cloud.plan_line', 'Plan: {plan}', { plan: typeof s.plan === 'string' ? outside(s.plan) : '' })}</div>
      <${Meter} className="cs-storage" label=${t('cloud.storage', 'Storage')} used=${n(s.usage?.bytes)} limit=${n(limits.storageBytes)} />
      <${Meter} className="cs-up" label=${t('cloud.traffic_up', 'Uploaded this month')} used=${n(traffic.ingress)} limit=${n(limits.ingressBytes)} />
      <${Meter} className="cs-down" label=${t('cloud.traffic_down', 'Downloaded this month')} used=${n(traffic.egress)} limit=${n(limits.egressBytes)} />
      <div class="cs-lane muted">${t('cloud.lane', 'Connection: {protocol} ({mode})', {
        protocol: typeof s.protocol === 'string' ? outside(s.protocol) : '—', mode: typeof s.httpMode === 'string' ? outside(s.httpMode) : '' })}</div>
      ${st && html`<div class="cs-speed">
        <span>${t('cloud.stored_speed', 'Measured: up {up}, down {down}', { up: formatRate(n(st.parallelUp)), down: formatRate(n(st.parallelDown)) })}</span>
        <button type="button" onClick=${forget}>${t('cloud.forget', 'Forget')}</button>
      </div>`}
    </div>
  </section>`;
}

export function CloudView() {
  const acct = useStore(cloudAccount);
  const { tab } = useStore(cloudNav);
  const { pending, who } = useStore(account);
  useEffect(() => {
    loadCloudStatus();
    pollCloudTransfers();
  }, []);
  if (acct.signedOut || signedOut(who))
    return html`<section class="panel panel-signedOut cloud-signed-out" role="alert">
      <h2>${t('cloud.signed_out', 'Sign in to use cloud storage')}</h2>
      <${SignInChoices} disabled=${!!pending} />
    </section>`;
  // Nothing is listed before the status says someone is signed in.
  if (!acct.loaded) return html`<p class="muted">${t('state.loading', 'Loading…')}</p>`;
  const current = TABS.find(([name]) => name === tab) ?? TABS[0];
  return html`<div class="cloud-view">
    <h1 class="visually-hidden">${t('cloud.title', 'qCloud')}</h1>
    ${acct.status && html`<${StatusStrip} s=${acct.status} />`}
    <div class="tabs" role="tablist" aria-label=${t('cloud.title', 'qCloud')}>
      ${TABS.map(([name, label]) => html`<button type="button" role="tab" key=${name} aria-selected=${name === current[0] ? 'true' : 'false'}
        class=${name === current[0] ? 'tab current' : 'tab'} onClick=${() => cloudNav.set({ tab: name })}>${label()}</button>`)}
    </div>
    <div class="tab-body" role="tabpanel">${current[2]()}</div>
    <${CloudTransfersPanel} />
  </div>`;
}
