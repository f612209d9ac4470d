#include "s3/gdrive_sign_in.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fmt/core.h>

#include "core/http.hpp"
#include "core/text.hpp"
#include "s3/gdrive.hpp"
#include "s3/gdrive_endpoints.hpp"
#include "s3/gdrive_helpers.hpp"
#include "s3/storage_config.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
using std::chrono::steady_clock;

constexpr std::size_t REQUEST_BUFFER = 16384;
constexpr std::string_view FAILED_PAGE = "Authorization failed.";
constexpr std::string_view RETRY_PAGE = "Authorization failed — return to quarn and try again.";
constexpr std::string_view CONNECTED_PAGE = "Google Drive is connected — you can close this tab and return to quarn.";
constexpr std::string_view TIMED_OUT = "timed out waiting for the browser sign-in";

// The second white-space-separated piece of the first line; empty when there is none.
std::string request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  for (int piece = 0; piece < 2; ++piece) {
    while (i < line.size() && space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !space(line[i])) ++i;
    if (start == i) return {};
    if (piece == 1) return std::string(line.substr(start, i - start));
  }
  return {};
}

std::optional<std::string> find(const std::map<std::string, std::string>& query, const std::string& name) {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

struct Exchange {
  std::string code;
  std::string redirect_uri;
  std::string code_verifier;
  std::string client_id;
  std::string client_secret;
  std::chrono::milliseconds about_timeout;
};

// Everything after an accepted redirect; the browser still waits for its page meanwhile.
asio::awaitable<Result<DriveSignIn>> exchange(Exchange ex) {
  auto agent = storage_http_client();
  if (!agent) co_return std::unexpected(std::move(agent.error()));
  http::FormPairs form{{"grant_type", "authorization_code"}, {"code", ex.code},
                       {"redirect_uri", ex.redirect_uri},     {"client_id", ex.client_id},
                       {"client_secret", ex.client_secret},   {"code_verifier", ex.code_verifier}};
  std::string what = "Google token exchange";
  auto tokens = co_await google_token_request(*agent, std::move(form), what);
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  if (!tokens->refresh_token)
    co_return fail(ErrorKind::Auth,
                   "Google returned no refresh token — expected with access_type=offline&prompt=consent");
  std::string access_token = std::move(tokens->access_token);
  auto email = co_await google_about_email(*agent, std::move(access_token), ex.about_timeout);
  if (!email) co_return std::unexpected(std::move(email.error()));
  co_return DriveSignIn{std::move(*tokens->refresh_token), std::move(*email)};
}

}  // namespace

std::string drive_authorization_url(std::string_view client_id, std::string_view redirect_uri, std::string_view state,
                                    std::string_view code_challenge) {
  const http::FormPairs pairs{{"response_type", "code"},
                              {"client_id", std::string(client_id)},
                              {"redirect_uri", std::string(redirect_uri)},
                              {"scope", std::string(DRIVE_SCOPE)},
                              {"state", std::string(state)},
                              {"code_challenge", std::string(code_challenge)},
                              {"code_challenge_method", "S256"},
                              {"access_type", "offline"},
                              {"prompt", "consent"}};
  return google_endpoints().authorization + "?" + http::form_encode(pairs);
}

std::string drive_page_html(std::string_view message) {
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>quarn</title><body "
      "style=\"font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;text-align:center\">"
      "<h2>quarn</h2><p>{}</p></body>",
      message);
}

asio::awaitable<Result<void>> write_html_response(auth::LoopbackConnection& connection, std::string_view status,
                                                  std::string_view body, steady_clock::time_point deadline) {
  std::string text = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
  co_return co_await connection.write_all(std::move(text), deadline);
}

asio::awaitable<Result<DriveSignIn>> drive_sign_in(auth::LoopbackListener listener, std::string redirect_uri,
                                                   std::string expected_state, std::string code_verifier,
                                                   std::string client_id, std::string client_secret,
                                                   DriveSignInLimits limits) {
  const auto deadline = steady_clock::now() + limits.deadline;
  // A browser that has gone away changes nothing: the results of the writes are not looked at.
  const auto answer = [&](auth::LoopbackConnection& c, std::string_view status,
                          std::string_view body) -> asio::awaitable<void> {
    (void)co_await write_html_response(c, status, body, deadline);
    c.close();
  };
  for (;;) {
    auto connection = co_await listener.accept(deadline);
    if (!connection) {
      if (connection.error().kind == ErrorKind::Timeout) co_return fail(ErrorKind::Timeout, std::string(TIMED_OUT));
      co_return std::unexpected(std::move(connection.error()));
    }
    // A connection that sends nothing for a while is let go like an empty one, so a silent local
    // process cannot hold the sign-in.
    const auto read_until = std::min(deadline, steady_clock::now() + limits.silent);
    auto bytes = co_await connection->read_once(REQUEST_BUFFER, read_until);
    if (!bytes) {
      if (bytes.error().kind != ErrorKind::Timeout) co_return fail(ErrorKind::Io, "read: " + bytes.error().message);
      if (steady_clock::now() >= deadline) co_return fail(ErrorKind::Timeout, std::string(TIMED_OUT));
      bytes = std::string();
    }
    const std::string target = request_target(to_valid_utf8(*bytes));
    if (!target.starts_with("/callback")) {
      co_await answer(*connection, "404 Not Found", "not found");
      continue;
    }
    auto parts = http::split_url("http://127.0.0.1" + target);
    if (!parts) co_return fail(ErrorKind::Invalid, "bad redirect target: " + parts.error().message);
    listener.close();

    std::map<std::string, std::string> query;
    if (const std::size_t q = parts->target.find('?'); q != std::string::npos)
      for (auto& [name, value] : http::form_decode(std::string_view(parts->target).substr(q + 1)))
        query[name] = std::move(value);

    if (const auto error = find(query, "error")) {
      const std::string page = drive_page_html(FAILED_PAGE);  // named: g++ 12 destroys temporaries in co_await twice
      co_await answer(*connection, "200 OK", page);
      const std::string text = *error + " " + find(query, "error_description").value_or("");
      co_return fail(ErrorKind::Auth, "Google authorization error: " + std::string(trim_white_space(text)));
    }
    const auto code = find(query, "code");
    const auto state = find(query, "state");
    const std::string retry_page = drive_page_html(RETRY_PAGE);
    if (!code || !state) {
      co_await answer(*connection, "200 OK", retry_page);
      co_return fail(ErrorKind::Invalid, "no authorization code in the redirect");
    }
    if (*state != expected_state) {
      co_await answer(*connection, "200 OK", retry_page);
      co_return fail(ErrorKind::Auth, "state mismatch on the OAuth redirect (possible CSRF) — aborted");
    }
    Exchange ex{*code, std::move(redirect_uri), std::move(code_verifier), std::move(client_id), std::move(client_secret),
                limits.about_timeout};
    auto result = co_await exchange(std::move(ex));
    const std::string page = result ? drive_page_html(CONNECTED_PAGE) : retry_page;
    co_await answer(*connection, "200 OK", page);
    co_return result;
  }
}

asio::awaitable<Result<DriveSignIn>> drive_browser_sign_in(DriveConsentOpener open, DriveSignInLimits limits) {
  auto client = gdrive_client_config();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto listener = co_await auth::LoopbackListener::bind();
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());
  auto verifier = random_urlsafe(32);
  if (!verifier) co_return std::unexpected(std::move(verifier.error()));
  auto state = random_urlsafe(16);
  if (!state) co_return std::unexpected(std::move(state.error()));
  const std::string url = drive_authorization_url(client->client_id, redirect_uri, *state, pkce_challenge(*verifier));
  if (open) open(url);
  auto signing_in = drive_sign_in(std::move(*listener), std::move(redirect_uri), std::move(*state), std::move(*verifier),
                                  client->client_id, client->client_secret, limits);
  co_return co_await std::move(signing_in);
}

}  // namespace quarn::s3
