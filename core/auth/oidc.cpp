// Provider settings, discovery, the token request and the access token.

#include <cstdlib>
#include <mutex>

#include "core/auth/detail.hpp"
#include "core/auth/sign_in.hpp"
#include "core/async/async_mutex.hpp"
#include "core/auth/token_store.hpp"
#include "core/display_text.hpp"
#include "core/env.hpp"
#include "core/notices.hpp"
#include "core/runtime.hpp"
#include "core/shared_file_lock.hpp"
#include "core/text.hpp"
#include "core/uri.hpp"
#include "core/version.hpp"

namespace quarn::auth {
namespace {

std::mutex g_seams_mutex;
SignInSeams g_seams;

std::mutex g_refused_mutex;
std::function<void()> g_refused_listener;

void tell_sign_in_refused() {
  std::function<void()> listener;
  {
    std::lock_guard lock(g_refused_mutex);
    listener = g_refused_listener;
  }
  if (listener) listener();
}

// Whether a failed token request got an answer from the provider (an error status, a body that
// did not decode) rather than failing on the way there.
bool provider_answered(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Unreachable:
    case ErrorKind::Timeout:
    case ErrorKind::Io:
    case ErrorKind::Closed:
    case ErrorKind::ConnectionLost:
    case ErrorKind::Cancelled: return false;
    default: return true;
  }
}

// A provider that could not be reached or could not answer: one kind of its own, Unreachable,
// whatever the step's own was, so the callers keep the sign-in and tell it from a refusal.
std::unexpected<Error> provider_outage(const Error& cause) {
  return fail(ErrorKind::Unreachable, fmt::format("the sign-in provider could not {} ({}) — try again later",
                                                  provider_answered(cause.kind) ? "answer" : "be reached", cause.message));
}

// Refresh tokens and codes must never cross the network in clear.
bool transport_allowed(const http::UrlParts& u) { return u.scheme == "https" || http::is_loopback_host(u.host); }

std::optional<std::string> plain_endpoint(const Discovery& d) {
  for (const std::string* url : {&d.authorization_endpoint, &d.token_endpoint}) {
    auto parts = http::split_url(*url);
    if (parts && !transport_allowed(*parts)) return *url;
  }
  if (d.device_authorization_endpoint) {
    auto parts = http::split_url(*d.device_authorization_endpoint);
    if (parts && !transport_allowed(*parts)) return *d.device_authorization_endpoint;
  }
  return std::nullopt;
}

}  // namespace

void set_sign_in_seams(SignInSeams seams) {
  std::lock_guard lock(g_seams_mutex);
  g_seams = std::move(seams);
}

SignInSeams sign_in_seams() {
  std::lock_guard lock(g_seams_mutex);
  return g_seams;
}

void set_sign_in_refused_listener(std::function<void()> listener) {
  std::lock_guard lock(g_refused_mutex);
  g_refused_listener = std::move(listener);
}

void write_prompt(std::string_view text) {
  auto seams = sign_in_seams();
  if (seams.write_prompt) {
    seams.write_prompt(text);
    return;
  }
  write_notice(text);
}

OidcConfig oidc_config_from_env() {
  OidcConfig c;
  c.issuer = env_text("QUARN_OIDC_ISSUER").value_or(DEFAULT_OIDC_ISSUER);
  while (!c.issuer.empty() && c.issuer.back() == '/') c.issuer.pop_back();
  c.client_id = env_text("QUARN_OIDC_CLIENT_ID").value_or(std::string(DEFAULT_CLIENT_ID));
  return c;
}

namespace {

// Whether `url` names the built-in hub (or the one it replaced): its host, case aside.
bool is_builtin_hub(std::string_view url) {
  const auto host_of = [](std::string_view text) -> std::optional<std::string> {
    auto u = parse_absolute_uri(text);
    if (!u || !u->has_authority() || u->encoded_host().empty()) return std::nullopt;
    return ascii_lower(u->encoded_host());
  };
  const auto host = host_of(url);
  return host && (host == host_of(DEFAULT_SIGNAL_URL) || host == host_of(LEGACY_SIGNAL_URL));
}

}  // namespace

Result<OidcConfig> oidc_config_for_hub(std::string_view hub) {
  if (hub.empty() || env_text("QUARN_OIDC_ISSUER") || is_builtin_hub(hub)) return oidc_config_from_env();
  return fail(ErrorKind::Invalid,
              fmt::format("the sign-in provider of the self-hosted hub {} is not known here: set QUARN_OIDC_ISSUER to "
                          "the issuer address of the provider that hub trusts (the hub's own QUARN_OIDC_ISSUER), then "
                          "sign in again",
                          escape_unsafe_chars(hub)));
}

Result<http::Client> auth_http_client() {
  http::ClientOptions options;
  options.timeout = sign_in_seams().http_timeout;
  return http::Client::create(options);
}

boost::asio::awaitable<Result<http::Response>> send_request(http::Client client, http::Request request) {
  auto work = [client = std::move(client), request = std::move(request)]() { return client.send(request); };
  co_return co_await spawn_blocking(std::move(work));
}

boost::asio::awaitable<Result<http::Response>> post_form(http::Client client, std::string url,
                                                         http::FormPairs pairs) {
  http::Request request{.method = "POST",
                        .url = std::move(url),
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .body = http::form_encode(pairs)};
  co_return co_await send_request(std::move(client), std::move(request));
}

namespace {

// Discovery and the token request on the caller's thread: the refresh runs both inside one blocking step.
Result<Discovery> discover_blocking(const std::string& issuer, const http::Client& client) {
  const std::string url = issuer + "/.well-known/openid-configuration";
  const auto where = [&url](std::string_view cause) {
    return fail(ErrorKind::Other, fmt::format("OIDC discovery ({}): {}", url, cause));
  };
  auto parts = http::split_url(url);
  if (!parts) return where(parts.error().message);
  if (!transport_allowed(*parts)) return where("the issuer must use https unless it is a loopback address");

  auto response = client.send(http::Request{.url = url});
  // A provider out of reach keeps its transport's kind, so the refresh can tell it from one that answered.
  if (!response)
    return fail(response.error().kind, fmt::format("OIDC discovery ({}): {}", url, response.error().message));
  if (!response->success()) return where("HTTP " + http::status_text(response->status));
  auto doc = decode_discovery(response->body);
  if (!doc) return std::unexpected(std::move(doc.error()).context("OIDC discovery parse"));
  if (auto plain = plain_endpoint(*doc))
    return where(fmt::format("endpoint {} must use https unless it is a loopback address", *plain));
  return std::move(*doc);
}

}  // namespace

boost::asio::awaitable<Result<Discovery>> discover(std::string issuer, http::Client client) {
  auto work = [issuer = std::move(issuer), client = std::move(client)] { return discover_blocking(issuer, client); };
  co_return co_await spawn_blocking(std::move(work));
}

namespace {

Result<TokenResponse> post_token_form_blocking(const http::Client& client, const std::string& url,
                                               const http::FormPairs& pairs) {
  http::Request request{.method = "POST",
                        .url = url,
                        .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
                        .body = http::form_encode(pairs)};
  auto response = client.send(request);
  if (!response) return std::unexpected(std::move(response.error()).context("token endpoint"));
  if (response->success()) {
    auto tokens = decode_token_response(response->body);
    if (!tokens) return std::unexpected(std::move(tokens.error()).context("token parse"));
    return std::move(*tokens);
  }
  const std::string status = http::status_text(response->status);
  // A 4xx is the provider refusing what was sent; a 5xx is a provider in trouble, worth another try.
  const ErrorKind kind = response->status >= 400 && response->status <= 499 ? ErrorKind::Auth : ErrorKind::Other;
  if (auto m = oauth_error_message(response->body))
    return fail(kind, fmt::format("token endpoint: {} (HTTP {})", *m, status));
  return fail(kind, "token endpoint: HTTP " + status);
}

}  // namespace

boost::asio::awaitable<Result<TokenResponse>> post_token_form(http::Client client, std::string url,
                                                              http::FormPairs pairs) {
  auto work = [client = std::move(client), url = std::move(url), pairs = std::move(pairs)] {
    return post_token_form_blocking(client, url, pairs);
  };
  co_return co_await spawn_blocking(std::move(work));
}

namespace {

// Another program holding the refresh lock is at most a discovery and a token request (each with
// the sign-in time-out) and a store write away from letting go.
constexpr std::chrono::seconds REFRESH_LOCK_WAIT{150};

// The lock beside the stored credentials that refreshes and new sign-ins take in turn. Without a
// configuration folder there is nobody to take turns with: an empty lock.
Result<SharedFileLock> take_sign_in_turn() {
  auto file = refresh_lock_file();
  if (!file) return SharedFileLock{};
  return lock_shared_file_blocking(*file, REFRESH_LOCK_WAIT);
}

// The refresh grant with the stored sign-in, as one step for every program of this configuration
// folder: under the lock beside the stored credentials, the record is read again, and the access
// token the last holder kept with it is taken while fresh. Only without one does the refresh token
// go to the provider, and its answer is stored before the lock is let go, so no two programs ever
// spend the same refresh token. Blocking, and whole once begun: a rotated token must be stored.
Result<std::string> refresh_as_one_step() {
  auto held = take_sign_in_turn();
  if (!held) return std::unexpected(std::move(held.error()));

  auto stored = load_stored_login();
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return fail(ErrorKind::Auth, "not signed in — run `quarn login`");
  Stored record = std::move(**stored);
  if (auto shared = shared_access_token(record)) return std::move(*shared);

  auto client = auth_http_client();
  if (!client) return std::unexpected(std::move(client.error()));
  auto endpoints = discover_blocking(record.issuer, *client);
  if (!endpoints) return provider_outage(endpoints.error());

  auto refresh = [&](const std::string& refresh_token) {
    const http::FormPairs pairs{{"grant_type", "refresh_token"},
                                {"refresh_token", refresh_token},
                                {"client_id", record.client_id}};
    return post_token_form_blocking(*client, endpoints->token_endpoint, pairs);
  };
  auto tokens = refresh(record.refresh_token);
  if (!tokens && tokens.error().kind == ErrorKind::Auth) {
    // A program that refreshed without the lock (an older one) may have rotated the token meanwhile:
    // a provider that rotates refresh tokens then refuses the one read before. What that program
    // stored is used, its access token or else its refresh token, once; the refusal stands when the
    // stored one is unchanged.
    auto again = load_stored_login();
    if (again && *again && (**again).refresh_token != record.refresh_token && (**again).issuer == record.issuer &&
        (**again).client_id == record.client_id) {
      if (auto shared = shared_access_token(**again)) return std::move(*shared);
      record.refresh_token = (**again).refresh_token;
      tokens = refresh(record.refresh_token);
    }
  }
  if (!tokens) {
    // Only the provider's refusal ends the sign-in for this program's views; a provider out of
    // reach leaves it for the next try, and its text must not send the user to sign in again.
    const ErrorKind kind = tokens.error().kind;
    if (kind == ErrorKind::Auth) {
      if (note_refused_sign_in(record.refresh_token)) tell_sign_in_refused();
      return fail(kind, fmt::format("session expired ({}) — run `quarn login`", tokens.error().message));
    }
    return provider_outage(tokens.error());
  }

  const OidcConfig config{record.issuer, record.client_id};
  auto saved = save_login(*tokens, config, record.refresh_token);
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The token just received, even when its lifetime is too short for the cache to serve it.
  return std::move(tokens->access_token);
}

// One refresh at a time in this process. A caller that finds one under way waits for it and takes
// its outcome, success or failure: the refresh token it would spend is the one just spent.
struct RefreshTurns {
  AsyncMutex turn;
  std::mutex mutex;
  std::uint64_t finished = 0;  // refreshes ended so far
  std::optional<Result<std::string>> last;

  std::uint64_t ended() {
    std::lock_guard lock(mutex);
    return finished;
  }
  // The outcome of the latest refresh when one ended after `seen`.
  std::optional<Result<std::string>> outcome_since(std::uint64_t seen) {
    std::lock_guard lock(mutex);
    if (finished == seen) return std::nullopt;
    return last;
  }
  void end(const Result<std::string>& outcome) {
    std::lock_guard lock(mutex);
    ++finished;
    last = outcome;
  }
};

RefreshTurns& refresh_turns() {
  static RefreshTurns turns;
  return turns;
}

}  // namespace

Result<SignedInProfile> save_new_sign_in(const TokenResponse& tokens, const OidcConfig& config) {
  // Under the refresh lock: a refresh of the previous sign-in ending meanwhile would otherwise write
  // its record over this one.
  auto held = take_sign_in_turn();
  if (!held) return std::unexpected(std::move(held.error()));
  return save_login(tokens, config, std::nullopt);
}

boost::asio::awaitable<Result<std::string>> access_token() {
  RefreshTurns& turns = refresh_turns();
  // Read before the cache: a refresh that ends between the two is then one this call waited for.
  const std::uint64_t seen = turns.ended();
  if (auto cached = cached_access_token()) co_return std::move(*cached);

  auto waiting = turns.turn.lock();
  AsyncMutex::Guard guard = co_await std::move(waiting);
  if (!guard) co_return fail(ErrorKind::Cancelled, "access token: cancelled");
  if (auto outcome = turns.outcome_since(seen)) co_return std::move(*outcome);
  // A sign-in may have filled the cache while this call waited.
  if (auto cached = cached_access_token()) co_return std::move(*cached);

  auto step = [] { return refresh_as_one_step(); };
  auto outcome = co_await spawn_blocking(std::move(step));
  turns.end(outcome);
  co_return outcome;
}

}  // namespace quarn::auth
