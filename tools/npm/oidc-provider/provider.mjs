// OpenID provider for the sign-in tests: device grant, authorization code with PKCE, rotating
// refresh tokens and JWT access tokens, on 127.0.0.1 with in-memory state.
//   node provider.mjs <port> <client_id> [access token lifetime] [lifetime of a sign-in's access token]
// Lifetimes in seconds: 300 by default, a sign-in's the same as the other by default. A sign-in's
// access token that is too short to use stands for one that expired since the sign-in.
// Every refresh rotates the refresh token, and an old one that comes back revokes the whole grant,
// as real providers do. GET /test/counts gives what the refresh grant saw:
// {"refreshes": answered, "refused": refused, "revoked": grants revoked}.
// A provider in trouble: POST /test/outage?mode=503 answers the token endpoint with a 503 page
// until mode=off; SIGUSR2 closes the listener, so every connection is refused as by a provider
// that is down, and the next SIGUSR2 opens it again on the same port.
// Any login name is accepted on the development login page; the account's claims are derived from
// it, and a name ending in "+<plan>" ("carol+premium") gets that plan as the access token's "plan"
// claim (no claim otherwise: the Free plan). An account action (kc_action) is echoed back as
// Keycloak does (see below). Keycloak keeps offline_access with prompt=select_account, this provider only with
// prompt=consent, so the authorization request's prompt is mapped before the provider sees it.
import { generateKeyPairSync } from 'node:crypto';
import Provider from 'oidc-provider';

const port = Number(process.argv[2] ?? 4455);
const clientId = process.argv[3] ?? 'quarn-native';
const accessTtl = Number(process.argv[4] ?? 300);
const signInTtl = Number(process.argv[5] ?? accessTtl);
const API = 'urn:quarn:api';
const counts = { refreshes: 0, refused: 0, revoked: 0 };
let outage = 'off';
const jwk = generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey.export({ format: 'jwk' });

const provider = new Provider(`http://127.0.0.1:${port}`, {
  clients: [{
    client_id: clientId, application_type: 'native', token_endpoint_auth_method: 'none',
    grant_types: ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
    response_types: ['code'], redirect_uris: ['http://127.0.0.1/callback'],
  }],
  jwks: { keys: [{ ...jwk, kid: 'k1', use: 'sig', alg: 'RS256' }] },
  findAccount: (ctx, sub) => ({
    accountId: sub,
    claims: () => ({ sub, preferred_username: `${sub}-name`, email: `${sub}@example.test` }),
  }),
  claims: { openid: ['sub'], profile: ['preferred_username'], email: ['email'] },
  conformIdTokenClaims: false,
  extraTokenClaims: (ctx, token) => {
    const plan = /\+([a-z]+)$/.exec(token.accountId ?? '');
    return plan ? { plan: plan[1] } : undefined;
  },
  scopes: ['openid', 'offline_access', 'profile', 'email', 'api'],
  pkce: { required: () => true },
  rotateRefreshToken: true,
  features: {
    devInteractions: { enabled: true },
    deviceFlow: { enabled: true },
    revocation: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => API,
      useGrantedResource: () => true,
      getResourceServerInfo: (ctx) => ({
        scope: 'api',
        audience: API,
        accessTokenTTL: ctx.oidc?.params?.grant_type === 'refresh_token' ? accessTtl : signInTtl,
        accessTokenFormat: 'jwt',
        jwt: { sign: { alg: 'RS256' } },
      }),
    },
  },
});

// An authorization request with Keycloak's kc_action gets kc_action_status on its redirect back,
// as Keycloak adds it after the account action: "success" unless the request also carries
// test_action_status (a value, or "none" for no status at all), which the tests' browser appends.
const actionStatus = new Map();  // state -> status to echo, null for none

const isRefresh = (ctx) => ctx.oidc?.params?.grant_type === 'refresh_token';
provider.on('grant.success', (ctx) => { if (isRefresh(ctx)) counts.refreshes += 1; });
provider.on('grant.error', (ctx) => { if (isRefresh(ctx)) counts.refused += 1; });
provider.on('grant.revoked', () => { counts.revoked += 1; });

provider.use(async (ctx, next) => {
  if (ctx.path === '/test/counts') {
    ctx.body = counts;
    return;
  }
  if (ctx.path === '/test/outage' && ctx.method === 'POST') {
    const mode = String(ctx.query.mode ?? '');
    if (!['off', '503'].includes(mode)) {
      ctx.status = 400;
      ctx.body = { error: `unknown outage mode ${mode}` };
      return;
    }
    outage = mode;
    ctx.body = { outage };
    return;
  }
  if (outage === '503' && ctx.path === '/token') {
    ctx.status = 503;
    ctx.type = 'text/html';
    ctx.body = '<html><body>Service Unavailable</body></html>';
    return;
  }
  if (ctx.path === '/auth' && ctx.query.prompt === 'select_account') {
    ctx.query = { ...ctx.query, prompt: 'consent' };
  }
  if (ctx.path === '/auth' && ctx.query.kc_action && ctx.query.state) {
    const wanted = ctx.query.test_action_status ?? 'success';
    actionStatus.set(ctx.query.state, wanted === 'none' ? null : wanted);
    // Keycloak keeps offline_access for an account action too, which here needs the consent prompt.
    const { test_action_status, kc_action, ...rest } = ctx.query;
    ctx.query = { ...rest, prompt: 'consent' };
  }
  await next();
  const location = ctx.response.get('Location');
  if (!location || !location.startsWith('http://127.0.0.1:')) return;
  const target = new URL(location);
  const state = target.searchParams.get('state');
  if (state === null || !actionStatus.has(state)) return;
  const status = actionStatus.get(state);
  actionStatus.delete(state);
  if (status !== null) target.searchParams.set('kc_action_status', status);
  ctx.set('Location', target.toString());
});

const server = provider.listen(port, '127.0.0.1', () => console.log(`listening on ${port}`));
let listening = true;
// Without its listener nothing else would keep the process alive until it listens again.
setInterval(() => {}, 1 << 30);
process.on('SIGUSR2', () => {
  if (listening) server.close();
  else server.listen(port, '127.0.0.1');
  listening = !listening;
  console.log(listening ? `listening again on ${port}` : 'down');
});
