/*
 * Turns the sign-in settings into an AuthState and checks bearer tokens with it.
 * verify_bearer_token reads the key id from the token header, takes a ready verification key from
 * the cache or obtains one through find_key, and leaves signature and claims to check_token. A
 * cache miss goes through refresh_lock, so concurrent misses share one fetch. The cache is shared
 * by concurrent verifications: keys_mutex covers the key set and the keys built from it,
 * fetch_mutex the time of the last fetch.
 */
#include "signal-server/auth/auth.hpp"

#include <cstdlib>
#include <functional>

#include <fmt/core.h>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {
namespace {

// An unset variable and one of only white space both give an empty string, so callers test for
// emptiness alone.
std::string env_trimmed(const EnvLookup& env, const std::string& name) {
  auto v = env(name);
  return v ? std::string(trim_white_space(*v)) : std::string();
}

Result<std::vector<json::Object>> parse_key_set(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return fail(ErrorKind::Invalid, doc.error().text());
  const auto* o = doc->as_object();
  if (!o) return fail(ErrorKind::Invalid, "the key set is not a JSON object");
  const auto* keys = o->find("keys");
  if (!keys || !keys->as_array()) return fail(ErrorKind::Invalid, "the key set has no `keys` array");
  std::vector<json::Object> out;
  for (const auto& k : *keys->as_array()) {
    const auto* key = k.as_object();
    // One malformed entry fails the whole set, and the set cached before then stays in use.
    if (!key) return fail(ErrorKind::Invalid, "a key of the set is not a JSON object");
    out.push_back(*key);
  }
  return out;
}

// The first key of the cached set whose `kid` is exactly `kid`; the caller holds keys_mutex.
const json::Object* lookup_key_locked(const AuthState& auth, std::string_view kid) {
  if (!auth.cache->keys) return nullptr;
  for (const auto& key : *auth.cache->keys) {
    const auto* id = key.find("kid");
    if (id && id->as_string() && *id->as_string() == kid) return &key;
  }
  return nullptr;
}

std::optional<VerificationKey> built_key(const AuthState& auth, std::string_view kid) {
  std::lock_guard lock(auth.cache->keys_mutex);
  // The map's transparent comparison lets the string_view be looked up without making a string.
  const auto it = auth.cache->built.find(kid);
  if (it == auth.cache->built.end()) return std::nullopt;
  return it->second;
}

bool fetch_allowed(const AuthState& auth) {
  std::lock_guard lock(auth.cache->fetch_mutex);
  // Without an earlier successful fetch the clock is not touched, so a default-made state with a
  // null clock gets as far as the "no HTTP client" error. Otherwise, after a fetch at 100 s, an
  // unknown key id is refused at 159 s and may cause a fetch from 160 s on.
  return !auth.cache->last_fetch || auth.clock->mono_now() - *auth.cache->last_fetch >= JWKS_REFETCH_GAP;
}

// The cached key for `kid`, fetching the set when the cache lacks it and a fetch is allowed.
boost::asio::awaitable<Result<json::Object>> find_key(const AuthState& auth, const std::string& kid) {
  // The first look-up takes no refresh lock, so tokens with a known key id do not wait for a fetch
  // in progress.
  if (auto key = lookup_cached_key(auth, kid)) co_return std::move(*key);
  auto guard = co_await auth.cache->refresh_lock.lock();
  // Whoever held the lock before may just have fetched it.
  if (auto key = lookup_cached_key(auth, kid)) co_return std::move(*key);
  if (!fetch_allowed(auth)) co_return fail(ErrorKind::Auth, fmt::format("no JWKS key for kid {}", kid));
  auto fetched = co_await refresh_key_set(auth);
  if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  // A successful fetch does not mean that the new set holds this key id, hence a third look-up.
  if (auto key = lookup_cached_key(auth, kid)) co_return std::move(*key);
  co_return fail(ErrorKind::Auth, fmt::format("no JWKS key for kid {}", kid));
}

}  // namespace

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization) return std::nullopt;
  const std::string_view value = *authorization;
  for (const char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return std::nullopt;
  }
  // Only these two spellings of the scheme pass: "Bearer  abc " gives "abc", while "BEARER abc"
  // gives none.
  if (value.size() < 7 || !(value.starts_with("Bearer ") || value.starts_with("bearer "))) return std::nullopt;
  const auto token = trim_white_space(value.substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

Result<AuthConfig> read_auth_config(const EnvLookup& env) {
  AuthConfig c;
  c.required = env_switch(env, "QUARN_REQUIRE_AUTH");
  c.issuer = env_trimmed(env, "QUARN_OIDC_ISSUER");
  while (!c.issuer.empty() && c.issuer.back() == '/') c.issuer.pop_back();
  c.jwks_url = env_trimmed(env, "QUARN_OIDC_JWKS");
  // An explicit key-set address wins; otherwise it is built from the issuer, whose trailing
  // slashes are already gone, so ".../realms/quarn/" does not lead to a double slash.
  if (c.jwks_url.empty()) c.jwks_url = c.issuer + std::string(DEFAULT_JWKS_PATH);
  if (auto audience = env_trimmed(env, "QUARN_OIDC_AUDIENCE"); !audience.empty()) c.audience = std::move(audience);
  // The issuer is checked before the audience because the audience message quotes it.
  if (c.required && c.issuer.empty())
    return fail(
        ErrorKind::Invalid,
        "quarn-signal: FATAL — QUARN_REQUIRE_AUTH is set but QUARN_OIDC_ISSUER is empty. Set QUARN_OIDC_ISSUER (e.g. "
        "https://id.example.com/realms/quarn) to enforce auth, or unset QUARN_REQUIRE_AUTH to run open signaling. "
        "Refusing to start.");
  if (c.required && !c.audience)
    return fail(ErrorKind::Invalid,
                fmt::format("quarn-signal: FATAL — QUARN_REQUIRE_AUTH is set but QUARN_OIDC_AUDIENCE is empty. Token "
                            "`aud` would NOT be validated, so any token from issuer {} — including one minted for "
                            "another client in the realm — would be accepted. Set QUARN_OIDC_AUDIENCE and add a "
                            "matching Keycloak audience mapper. Refusing to start.",
                            c.issuer));
  return c;
}

std::string auth_status_line(const AuthConfig& config) {
  if (!config.required) return "quarn-signal: auth disabled (open signaling)";
  return fmt::format("quarn-signal: auth REQUIRED (issuer {}, jwks {})", config.issuer, config.jwks_url);
}

// The client is made before the configuration is moved from, and its error is passed on as it is.
Result<AuthState> make_auth_state(AuthConfig config, AuthOptions options) {
  quarn::http::ClientOptions client_options;
  client_options.timeout = options.fetch_timeout;
  auto client = quarn::http::Client::create(client_options);
  if (!client) return std::unexpected(client.error());
  // The values are matched to AuthState's members by position, so reordering those members means
  // changing this list; the cache is left to its default initializer.
  return AuthState{config.required,    std::move(config.issuer), std::move(config.jwks_url),
                   std::move(config.audience), std::move(*client),
                   options.clock ? options.clock : &app_clock()};
}

AuthState auth_from_env(const EnvLookup& env, const Console& console) {
  auto config = read_auth_config(env);
  if (!config) {
    console.err(config.error().message);
    // Nothing is running yet that needs an orderly end; the line is already written.
    std::_Exit(1);
  }
  console.err(auth_status_line(*config));
  auto state = make_auth_state(std::move(*config));
  if (!state) {
    console.err("quarn-signal: FATAL — cannot set up the key-set HTTP client: " + state.error().message);
    std::_Exit(1);
  }
  return std::move(*state);
}

// Returns a copy because a pointer into the set is good only under keys_mutex: a fetch may replace
// the vector as soon as the lock is released.
std::optional<json::Object> lookup_cached_key(const AuthState& auth, std::string_view kid) {
  std::lock_guard lock(auth.cache->keys_mutex);
  const json::Object* key = lookup_key_locked(auth, kid);
  if (!key) return std::nullopt;
  return *key;
}

boost::asio::awaitable<Result<void>> refresh_key_set(const AuthState& auth) {
  if (!auth.client) co_return fail(ErrorKind::Other, fmt::format("JWKS fetch ({}): no HTTP client", auth.jwks_url));
  quarn::http::Request request;
  request.url = auth.jwks_url;
  // The job owns copies of the client and the request, so it does not reach into the state from
  // the blocking pool.
  auto send = [client = *auth.client, request = std::move(request)] { return client.send(request); };
  auto response = co_await spawn_blocking(std::move(send));
  if (!response)
    co_return fail(response.error().kind, fmt::format("JWKS fetch ({}): {}", auth.jwks_url, response.error().message));
  // The status is not looked at: a key set is used whatever the status it came with.
  auto keys = parse_key_set(response->body);
  // The body is parsed in full before the cache is touched, so a bad reply leaves the old keys and
  // the fetch time as they were.
  if (!keys) co_return fail(ErrorKind::Invalid, fmt::format("JWKS parse: {}", keys.error().message));
  {
    std::lock_guard lock(auth.cache->keys_mutex);
    auth.cache->keys = std::move(*keys);
    // Built keys go under the same lock as the set they came from; otherwise a key dropped or
    // replaced by the provider would go on verifying tokens.
    auth.cache->built.clear();
  }
  const auto now = auth.clock->mono_now();
  std::lock_guard lock(auth.cache->fetch_mutex);
  // Set only after success, so a failed fetch does not start the refetch gap and the next miss may
  // try again.
  auth.cache->last_fetch = now;
  co_return Result<void>{};
}

boost::asio::awaitable<Result<Claims>> verify_bearer_token(const AuthState& auth, std::string token) {
  // Nothing in the header is verified yet; the key id serves only to choose a key, and check_token
  // decodes the header again for its own checks.
  auto header = decode_jws_header(token);
  if (!header) co_return fail(ErrorKind::Auth, fmt::format("bad token header: {}", header.error().message));
  if (!header->kid) co_return fail(ErrorKind::Auth, "token has no `kid`");
  const std::string kid = *header->kid;
  // A key of the current set is decoded once, not for every token it signed.
  std::optional<VerificationKey> key = built_key(auth, kid);
  if (!key) {
    auto jwk = co_await find_key(auth, kid);
    if (!jwk) co_return std::unexpected(std::move(jwk.error()));
    auto decoded = verification_key(*jwk);
    if (!decoded) co_return fail(ErrorKind::Invalid, fmt::format("decoding key: {}", decoded.error().message));
    key = *decoded;
    // Taken after the last suspension of this function and released at the end of the block,
    // before the signature work.
    std::lock_guard lock(auth.cache->keys_mutex);
    // Only while the set still holds that very key (a fetch may have replaced it meanwhile).
    const json::Object* current = lookup_key_locked(auth, kid);
    if (current && *current == *jwk) auth.cache->built.insert_or_assign(kid, *decoded);
  }
  // Token times are compared with the wall clock, whereas the refetch gap uses the monotonic one.
  const TokenRules rules{auth.issuer, auth.audience, static_cast<std::int64_t>(unix_seconds(auth.clock->wall_now()))};
  auto claims = check_token(token, *key, rules);
  if (!claims) co_return fail(ErrorKind::Auth, fmt::format("token rejected: {}", claims.error().message));
  co_return std::move(*claims);
}

}  // namespace quarn::hub
