// Browser sign-in: authorization code with PKCE and a loopback redirect (RFC 8252).

#include <map>

#include "core/auth/detail.hpp"
#include "core/auth/loopback.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "platform/browser.hpp"

namespace quarn::auth {
namespace {

constexpr std::size_t MAX_REQUEST_BYTES = 8192;
constexpr auto ANSWER_TIME = std::chrono::seconds(10);

struct Page {
  std::string_view title;
  std::string_view message;
};

// The page is chosen after the exchange, so the browser never reports a sign-in that failed.
Page result_page(const std::optional<std::string>& action, const std::optional<std::string>& action_status,
                 bool succeeded) {
  if (!action) {
    if (succeeded) return {"Signed in ✓", "quarn has your sign-in. You can close this tab."};
    return {"Sign-in failed", "You can close this tab."};
  }
  if (!succeeded) return {"Setup failed", "You can close this tab."};
  constexpr std::string_view done_message = "You can return to quarn and close this tab.";
  if (!action_status || *action_status == "success") return {"Done ✓", done_message};
  if (*action_status == "cancelled") return {"Setup cancelled", done_message};
  return {"Setup failed", done_message};
}

// The second white-space-separated word of the first line.
std::optional<std::string> request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t i = 0;
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  for (int word = 0; word < 2; ++word) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (start == i) return std::nullopt;
    if (word == 1) return std::string(line.substr(start, i - start));
  }
  return std::nullopt;
}

struct Callback {
  std::map<std::string, std::string> query;  // a repeated name keeps its later value
};

std::optional<std::string> find(const Callback& c, const std::string& name) {
  const auto it = c.query.find(name);
  if (it == c.query.end()) return std::nullopt;
  return it->second;
}

struct Exchange {
  OidcConfig config;
  Discovery endpoints;
  std::string redirect_uri;
  std::string verifier;
  std::string state;
};

boost::asio::awaitable<Result<BrowserSignIn>> complete(const Callback& callback, const Exchange& ex) {
  if (auto error = find(callback, "error")) {
    const std::string text = *error + " " + find(callback, "error_description").value_or("");
    co_return fail(ErrorKind::Auth, "authorization error: " + std::string(trim_white_space(text)));
  }
  const auto state = find(callback, "state");
  const auto code = find(callback, "code");
  if (!state || !code) co_return fail(ErrorKind::Invalid, "no authorization code in the redirect");
  if (*state != ex.state)
    co_return fail(ErrorKind::Auth, "state mismatch on the OAuth redirect (possible CSRF) — aborted");
  const auto action_status = find(callback, "kc_action_status");

  auto client = auth_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  http::FormPairs pairs{{"grant_type", "authorization_code"},
                        {"code", *code},
                        {"redirect_uri", ex.redirect_uri},
                        {"client_id", ex.config.client_id},
                        {"code_verifier", ex.verifier}};
  auto tokens = co_await post_token_form(*client, ex.endpoints.token_endpoint, std::move(pairs));
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  auto save = [t = std::move(*tokens), config = ex.config]() { return save_new_sign_in(t, config); };
  auto profile = co_await spawn_blocking(std::move(save));
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  co_return BrowserSignIn{std::move(*profile), action_status};
}

void open_browser(const std::string& url) {
  if (auto opener = sign_in_seams().open_browser) {
    opener(url);
    return;
  }
  (void)platform::open_in_browser(url);  // the printed address remains when this fails
}

boost::asio::awaitable<void> answer(LoopbackConnection& conn, std::string_view status, std::string_view body) {
  auto text = html_response_text(status, body);
  const auto until = std::chrono::steady_clock::now() + ANSWER_TIME;
  (void)co_await conn.write_all(std::move(text), until);
  conn.close();
}

}  // namespace

std::string callback_page_html(std::string_view title, std::string_view message) {
  return fmt::format(
      "<!doctype html><meta charset=utf-8><title>{0}</title><body "
      "style=\"font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;text-align:center\"><h2>{0}</h2>"
      "<p>{1}</p></body>",
      title, message);
}

std::string html_response_text(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

Result<std::string> authorization_url(std::string_view endpoint, const AuthorizationRequest& r) {
  if (auto parts = http::split_url(endpoint); !parts)
    return fail(ErrorKind::Invalid, "bad authorization_endpoint: " + parts.error().message);
  const auto hash = endpoint.find('#');
  const std::string_view base = endpoint.substr(0, hash);
  const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : endpoint.substr(hash);

  http::FormPairs pairs{{"response_type", "code"},
                        {"client_id", r.client_id},
                        {"redirect_uri", r.redirect_uri},
                        {"scope", std::string(SIGN_IN_SCOPE)},
                        {"state", r.state},
                        {"code_challenge", r.code_challenge},
                        {"code_challenge_method", "S256"}};
  if (!r.action) pairs.emplace_back("prompt", "select_account");
  if (r.google) pairs.emplace_back("kc_idp_hint", "google");
  if (r.action) pairs.emplace_back("kc_action", *r.action);

  std::string url(base);
  if (url.find('?') == std::string::npos)
    url += '?';
  else if (url.back() != '?' && url.back() != '&')
    url += '&';
  url += http::form_encode(pairs);
  url += fragment;
  return url;
}

boost::asio::awaitable<Result<BrowserSignIn>> browser_login(std::optional<std::string> action, bool google,
                                                            std::string hub) {
  auto probe = [] { return probe_token_store(); };
  auto probed = co_await spawn_blocking(probe);
  if (!probed) co_return std::unexpected(std::move(probed.error()));

  auto listener = co_await LoopbackListener::bind();
  if (!listener) co_return std::unexpected(std::move(listener.error()));

  Exchange ex;
  ex.redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());
  auto config = oidc_config_for_hub(hub);
  if (!config) co_return std::unexpected(std::move(config.error()));
  ex.config = std::move(*config);
  auto client = auth_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto endpoints = co_await discover(ex.config.issuer, *client);
  if (!endpoints) co_return std::unexpected(std::move(endpoints.error()));
  ex.endpoints = std::move(*endpoints);

  auto verifier = random_urlsafe_token();
  if (!verifier) co_return std::unexpected(std::move(verifier.error()));
  auto state = random_urlsafe(16);
  if (!state) co_return std::unexpected(std::move(state.error()));
  ex.verifier = std::move(*verifier);
  ex.state = std::move(*state);

  const AuthorizationRequest request{.client_id = ex.config.client_id,
                                     .redirect_uri = ex.redirect_uri,
                                     .state = ex.state,
                                     .code_challenge = pkce_s256(ex.verifier),
                                     .action = action,
                                     .google = google};
  auto url = authorization_url(ex.endpoints.authorization_endpoint, request);
  if (!url) co_return std::unexpected(std::move(url.error()));

  write_prompt(action ? "Opening your browser to continue in your account…\n" : "Opening your browser to sign in…\n");
  write_prompt("If it doesn't open, visit:\n  " + *url + "\n");
  open_browser(*url);

  // One deadline for the whole wait, not one per connection.
  const auto deadline = std::chrono::steady_clock::now() + sign_in_seams().browser_wait;
  constexpr std::string_view TIMED_OUT = "timed out waiting for the browser redirect";
  for (;;) {
    auto conn = co_await listener->accept(deadline);
    if (!conn) {
      if (conn.error().kind == ErrorKind::Timeout) co_return fail(ErrorKind::Timeout, std::string(TIMED_OUT));
      co_return std::unexpected(std::move(conn.error()));
    }
    // The read shares the deadline, so a connection that never speaks cannot hold the flow.
    auto bytes = co_await conn->read_once(MAX_REQUEST_BYTES, deadline);
    if (!bytes) {
      if (bytes.error().kind == ErrorKind::Timeout) co_return fail(ErrorKind::Timeout, std::string(TIMED_OUT));
      co_return fail(ErrorKind::Io, "read: " + bytes.error().message);
    }
    const auto target = request_target(to_valid_utf8(*bytes));
    if (!target || !target->starts_with("/callback")) {
      co_await answer(*conn, "404 Not Found", "not found");
      continue;
    }
    const std::string full = "http://127.0.0.1" + *target;
    auto parts = http::split_url(full);
    if (!parts) co_return fail(ErrorKind::Invalid, "bad redirect target: " + parts.error().message);
    listener->close();

    Callback callback;
    if (const auto q = parts->target.find('?'); q != std::string::npos)
      for (auto& [name, value] : http::form_decode(std::string_view(parts->target).substr(q + 1)))
        callback.query[name] = std::move(value);
    auto result = co_await complete(callback, ex);
    const Page page = result_page(action, find(callback, "kc_action_status"), result.has_value());
    const std::string html = callback_page_html(page.title, page.message);
    co_await answer(*conn, "200 OK", html);
    co_return result;
  }
}

}  // namespace quarn::auth
