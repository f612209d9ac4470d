#pragma once
// Sign-in of the hub's callers: the bearer token of a request, the sign-in settings read once at
// start-up (where an unsafe combination stops the hub), and the verification of an OpenID Connect
// access token against the identity provider's key set, which is cached and fetched again only when
// a token names a key the cache lacks, at most once a minute.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/async_mutex.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "signal-server/base/console.hpp"
#include "signal-server/base/hub_env.hpp"
#include "signal-server/auth/jwt.hpp"

namespace quarn::hub {

// The key-set path of a Keycloak realm, below the issuer.
inline constexpr std::string_view DEFAULT_JWKS_PATH = "/protocol/openid-connect/certs";
// Bounds a key-set request, which holds the refresh lock and so every cache miss behind it.
inline constexpr std::chrono::seconds JWKS_FETCH_TIMEOUT{10};
// After a successful fetch, unknown key ids fail without a request for this long.
inline constexpr std::chrono::seconds JWKS_REFETCH_GAP{60};

// The token of an `Authorization` value: "Bearer " or "bearer " and the rest trimmed; none for any
// other value, an empty rest, or a byte outside tab and 0x20..0x7E.
std::optional<std::string> bearer_token(std::optional<std::string_view> authorization);

struct AuthConfig {
  bool required = false;  // callers must present a verified bearer token
  std::string issuer;     // without trailing "/"
  std::string jwks_url;
  std::optional<std::string> audience;
};

// QUARN_REQUIRE_AUTH, QUARN_OIDC_ISSUER, QUARN_OIDC_JWKS and QUARN_OIDC_AUDIENCE. With the switch on,
// an empty issuer and then a missing audience are refused; the error is the whole "FATAL" line.
Result<AuthConfig> read_auth_config(const EnvLookup& env);

// "quarn-signal: auth REQUIRED (issuer ..., jwks ...)" or "quarn-signal: auth disabled (open signaling)".
std::string auth_status_line(const AuthConfig& config);

// The cached key set and the state of its fetching. Each member has its own lock; the blocking
// ones are held only for a look-up, a read or a replacement, never across a suspension.
struct KeyCache {
  mutable std::mutex keys_mutex;
  std::optional<std::vector<json::Object>> keys;  // absent until the first successful fetch
  // Keys of the current set already turned into verification keys, by `kid`; emptied with each fetch.
  std::map<std::string, VerificationKey, std::less<>> built;
  mutable std::mutex fetch_mutex;
  std::optional<std::chrono::steady_clock::time_point> last_fetch;
  AsyncMutex refresh_lock;  // one fetch at a time; guards no data
};

struct AuthState {
  bool required = false;
  std::string issuer;
  std::string jwks_url;
  std::optional<std::string> audience;
  // Key-set requests; a default-made state (an open hub) has none and every fetch fails.
  std::optional<quarn::http::Client> client;
  Clock* clock = nullptr;  // token times (wall) and the refetch gap (monotonic)
  std::unique_ptr<KeyCache> cache = std::make_unique<KeyCache>();
};

struct AuthOptions {
  std::chrono::milliseconds fetch_timeout = JWKS_FETCH_TIMEOUT;
  Clock* clock = nullptr;  // the app clock when null
};

// The state for a configuration, nothing fetched yet. Fails only when the HTTP client cannot be set up.
Result<AuthState> make_auth_state(AuthConfig config, AuthOptions options = {});

// Reads the settings, prints the status line and returns the state. An unsafe setting prints its
// FATAL line and ends the process with status 1, as does an HTTP client that cannot be set up.
AuthState auth_from_env(const EnvLookup& env, const Console& console);

// A copy of the first cached key whose `kid` is exactly `kid`.
std::optional<json::Object> lookup_cached_key(const AuthState& auth, std::string_view kid);

// Fetches the key set and replaces the cache. Only with `refresh_lock` held. Errors:
// "JWKS fetch ({url}): {reason}" and "JWKS parse: {reason}"; on failure nothing changes.
boost::asio::awaitable<Result<void>> refresh_key_set(const AuthState& auth);

// The token's claims, or the reason it is refused ("bad token header: ...", "token has no `kid`",
// "no JWKS key for kid ...", the two fetch errors, "decoding key: ...", "token rejected: ...").
boost::asio::awaitable<Result<Claims>> verify_bearer_token(const AuthState& auth, std::string token);

}  // namespace quarn::hub
