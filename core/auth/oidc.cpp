// Provider settings, discovery, the token request and the access token.

#include <cstdlib>
#include <mutex>

#include "core/auth/detail.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/env.hpp"
#include "core/notices.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/version.hpp"

namespace quarn::auth {
namespace {

std::mutex g_seams_mutex;
SignInSeams g_seams;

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

boost::asio::awaitable<Result<Discovery>> discover(std::string issuer, http::Client client) {
  const std::string url = issuer + "/.well-known/openid-configuration";
  const auto where = [&url](std::string_view cause) {
    return fail(ErrorKind::Other, fmt::format("OIDC discovery ({}): {}", url, cause));
  };
  auto parts = http::split_url(url);
  if (!parts) co_return where(parts.error().message);
  if (!transport_allowed(*parts)) co_return where("the issuer must use https unless it is a loopback address");

  http::Request request{.url = url};
  auto response = co_await send_request(std::move(client), std::move(request));
  if (!response) co_return where(response.error().message);
  if (!response->success()) co_return where("HTTP " + http::status_text(response->status));
  auto doc = decode_discovery(response->body);
  if (!doc) co_return std::unexpected(std::move(doc.error()).context("OIDC discovery parse"));
  if (auto plain = plain_endpoint(*doc))
    co_return where(fmt::format("endpoint {} must use https unless it is a loopback address", *plain));
  co_return std::move(*doc);
}

boost::asio::awaitable<Result<TokenResponse>> post_token_form(http::Client client, std::string url,
                                                              http::FormPairs pairs) {
  auto response = co_await post_form(std::move(client), std::move(url), pairs);
  if (!response) co_return std::unexpected(std::move(response.error()).context("token endpoint"));
  if (response->success()) {
    auto tokens = decode_token_response(response->body);
    if (!tokens) co_return std::unexpected(std::move(tokens.error()).context("token parse"));
    co_return std::move(*tokens);
  }
  const std::string status = http::status_text(response->status);
  if (auto m = oauth_error_message(response->body))
    co_return fail(ErrorKind::Auth, fmt::format("token endpoint: {} (HTTP {})", *m, status));
  co_return fail(ErrorKind::Auth, "token endpoint: HTTP " + status);
}

boost::asio::awaitable<Result<std::string>> access_token() {
  if (auto cached = cached_access_token()) co_return std::move(*cached);

  auto load = [] { return load_stored_login(); };
  auto stored = co_await spawn_blocking(load);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  if (!*stored) co_return fail(ErrorKind::Auth, "not signed in — run `quarn login`");
  Stored record = std::move(**stored);

  auto client = auth_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto endpoints = co_await discover(record.issuer, *client);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));

  auto refresh = [&](const std::string& refresh_token) {
    http::FormPairs pairs{{"grant_type", "refresh_token"},
                          {"refresh_token", refresh_token},
                          {"client_id", record.client_id}};
    return post_token_form(*client, endpoints->token_endpoint, std::move(pairs));
  };
  auto tokens = co_await refresh(record.refresh_token);
  if (!tokens && tokens.error().kind == ErrorKind::Auth) {
    // Another program of this sign-in may have refreshed meanwhile: a provider that rotates its
    // refresh tokens then refuses the one read before. Its successor, stored by that program, is
    // tried once; the refusal stands when the stored one is unchanged.
    auto again = co_await spawn_blocking(load);
    if (again && *again && (**again).refresh_token != record.refresh_token && (**again).issuer == record.issuer &&
        (**again).client_id == record.client_id) {
      record.refresh_token = (**again).refresh_token;
      tokens = co_await refresh(record.refresh_token);
    }
  }
  if (!tokens)
    co_return fail(ErrorKind::Auth, fmt::format("session expired ({}) — run `quarn login`", tokens.error().message));

  const OidcConfig config{record.issuer, record.client_id};
  const std::optional<std::string> previous = record.refresh_token;
  auto save = [t = *tokens, config, previous]() { return save_login(t, config, previous); };
  auto saved = co_await spawn_blocking(std::move(save));
  if (!saved) co_return std::unexpected(std::move(saved.error()));
  // The token just received, even when its lifetime is too short for the cache to serve it.
  co_return std::move(tokens->access_token);
}

}  // namespace quarn::auth
