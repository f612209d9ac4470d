// The brand on the hub's public pages: its name and logo, edited only when the plan allows it. A
// logo is checked here for what would make sending it pointless (its type, 512 KB) and fetched
// with its version, so a changed one is never an old copy.
import { html, useEffect, useState } from './html.js';
import { postBytes } from './api.js';
import { t } from './i18n.js';
import { formatSize } from './format.js';
import { notify } from './panels.js';
import { cloudGet, cloudPost, CloudRefusal, refusedStatus, showCloudError } from './cloud_api.js';

export const LOGO_TYPES = ['image/png', 'image/jpeg', 'image/webp'];
export const LOGO_MAX = 524288;

const planMessage = () => t('brand.plan', 'Branding comes with the Premium and Max plans.');

// The brand's version keeps the browser from showing an old copy; two changes within one second
// share it, so the page counts its own changes behind it.
export function logoUrl(brand, changes) {
  return '/api/cloud/branding/logo?v=' + encodeURIComponent(String(brand.updatedAt ?? 0)) + (changes ? '-' + changes : '');
}

export function BrandingView() {
  const [brand, setBrand] = useState(null);
  const [planRefused, setPlanRefused] = useState(false);
  const [name, setName] = useState('');
  const [changes, setChanges] = useState(0);
  const take = (b, changed) => {
    if (!b || typeof b !== 'object') return;
    if (changed) setChanges((n) => n + 1);
    setBrand(b);
    setName(typeof b.name === 'string' ? b.name : '');
  };
  // A 403 is the plan's refusal: its own message, not the hub's text.
  const guard = async (heading, f) => {
    try {
      return await f();
    } catch (e) {
      if (refusedStatus(e) === 403) setPlanRefused(true);
      else showCloudError(heading, e);
      return null;
    }
  };
  useEffect(() => {
    (async () => take(await guard(t('brand.read_failed', 'The branding could not be read'), () => cloudGet('/api/cloud/branding'))))();
  }, []);
  const saveName = async () => take(await guard(t('brand.save_failed', 'The branding could not be saved'), () => cloudPost('/api/cloud/branding', { name })));
  const upload = async (file) => {
    if (!file) return;
    if (!LOGO_TYPES.includes(file.type)) {
      notify(t('brand.bad_type', 'The logo must be a PNG, JPEG or WebP image.'), 'error');
      return;
    }
    if (file.size > LOGO_MAX) {
      notify(t('brand.too_large', 'The logo is {size}; at most {max} can be used.', { size: formatSize(file.size), max: formatSize(LOGO_MAX) }), 'error');
      return;
    }
    take(await guard(t('brand.save_failed', 'The branding could not be saved'), async () => {
      const r = await postBytes('/api/cloud/branding/logo', file, file.type);
      if (r && r.ok === false) throw new CloudRefusal(r);
      return r;
    }), true);
  };
  const removeLogo = async () => take(await guard(t('brand.save_failed', 'The branding could not be saved'), () => cloudPost('/api/cloud/branding/logo-delete', {})));

  const body = planRefused || (brand && brand.allowed !== true)
    ? html`<p class="plan-message">${planMessage()}</p>`
    : !brand ? html`<p class="muted">${t('state.loading', 'Loading…')}</p>`
    : html`<form class="brand-name" onSubmit=${(e) => { e.preventDefault(); saveName(); }}>
        <label class="field"><span>${t('brand.name', 'Name on your pages')}</span>
          <input type="text" value=${name} onInput=${(e) => setName(e.currentTarget.value)} /></label>
        <div class="actions"><button type="submit">${t('brand.save_name', 'Save the name')}</button></div>
      </form>
      <div class="brand-logo">
        ${brand.hasLogo
          ? html`<img class="logo" src=${logoUrl(brand, changes)} alt=${t('brand.logo_alt', 'Your logo')} />`
          : html`<p class="muted">${t('brand.no_logo', 'No logo yet.')}</p>`}
        <div class="actions">
          <label class="button">${brand.hasLogo ? t('brand.replace_logo', 'Replace the logo…') : t('brand.choose_logo', 'Choose a logo…')}
            <input type="file" class="visually-hidden" accept="image/png,image/jpeg,image/webp"
              onChange=${(e) => { const file = e.currentTarget.files?.[0]; e.currentTarget.value = ''; upload(file); }} /></label>
          ${brand.hasLogo && html`<button type="button" class="danger" onClick=${removeLogo}>${t('brand.remove_logo', 'Remove the logo')}</button>`}
        </div>
        <p class="muted small">${t('brand.logo_rule', 'PNG, JPEG or WebP, at most {max}.', { max: formatSize(LOGO_MAX) })}</p>
      </div>`;
  return html`<section class="box branding" aria-labelledby="br-title">
    <h2 id="br-title">${t('settings.sec_branding', 'Branding')}</h2>
    <p class="muted">${t('brand.intro', 'Your name and logo on the share and Request-files pages your recipients and senders see.')}</p>
    ${body}
  </section>`;
}
