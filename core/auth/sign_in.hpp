#pragma once
// The OpenID Connect sign-in client: the provider's settings and discovery, the device and browser
// sign-ins, and the access token every hub call carries. Failures are one human-readable text
// each; callers that add context wrap the text they received.
//
// The async operations run on the caller's executor and hand blocking work (HTTP requests, the
// credential store) to the blocking pool.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/auth/sign_in_records.hpp"
#include "core/error.hpp"
#include "core/http.hpp"

namespace quarn::auth {

inline constexpr std::string_view SIGN_IN_SCOPE = "openid profile email offline_access";
inline constexpr std::string_view DEFAULT_CLIENT_ID = "quarn-native";

// QUARN_OIDC_ISSUER and QUARN_OIDC_CLIENT_ID when set and not blank (used untrimmed), else the
// built-in values; trailing "/" removed from the issuer. Read at every call.
OidcConfig oidc_config_from_env();

// The provider of a sign-in for `hub`, the signalling URL the program works with: that of
// oidc_config_from_env when QUARN_OIDC_ISSUER names one, or when `hub` is the built-in hub (or
// empty). A self-hosted hub does not say which provider it trusts, so without the variable its
// sign-in stops here, before any request, with ErrorKind::Invalid and a text naming the variable:
// sending the user to the built-in provider would sign them in where that hub refuses them.
Result<OidcConfig> oidc_config_for_hub(std::string_view hub);

// A new client with the sign-in time-out; "http client: " + cause when it cannot be built.
Result<http::Client> auth_http_client();

// GET <issuer>/.well-known/openid-configuration. Failures: "OIDC discovery (<url>): <cause>",
// "OIDC discovery (<url>): HTTP <status>", "OIDC discovery parse: <cause>". The issuer and every
// endpoint must be https unless they point at a loopback host.
boost::asio::awaitable<Result<Discovery>> discover(std::string issuer, http::Client client);

// POSTs the pairs form-encoded; "token endpoint: ..." or "token parse: ..." on failure.
boost::asio::awaitable<Result<TokenResponse>> post_token_form(http::Client client, std::string url,
                                                              http::FormPairs pairs);

// The cached token while fresh, otherwise a refresh with the stored sign-in. Fails with
// ErrorKind::Auth when nobody is signed in or the provider refused the grant; a refused grant is
// then marked (note_refused_sign_in), so this program's views show the account signed out, and
// the refusal listener is told ("session expired (…) — run `quarn login`"). A provider out of reach
// or in trouble fails with another kind and leaves the sign-in as it was ("the sign-in provider
// could not be reached (…)" or "… could not answer (…)").
boost::asio::awaitable<Result<std::string>> access_token();

// Told, on the thread that saw it, each time access_token found a sign-in's grant newly refused by
// the provider, so a program shows the account signed out at once. One listener per
// process; empty: nobody is told.
void set_sign_in_refused_listener(std::function<void()> listener);

// RFC 8628 device grant with PKCE at the provider of `hub` (oidc_config_for_hub); the instructions
// go to the user (SignInSeams), then polling until approved.
boost::asio::awaitable<Result<SignedInProfile>> device_sign_in(std::string hub);

struct BrowserSignIn {
  SignedInProfile profile;
  std::optional<std::string> action_status;  // the redirect's kc_action_status
};

// Authorization code with PKCE through the system browser and a one-shot listener on 127.0.0.1,
// at the provider of `hub` (oidc_config_for_hub). `action` runs a provider account action after
// authentication ("CONFIGURE_TOTP"); `google` asks for the provider's Google sign-in.
boost::asio::awaitable<Result<BrowserSignIn>> browser_login(std::optional<std::string> action, bool google,
                                                            std::string hub);

// The redirect's page: fixed titles and messages, no escaping needed.
std::string callback_page_html(std::string_view title, std::string_view message);

// One HTTP/1.1 answer: the status line, Content-Type, Content-Length and Connection: close.
std::string html_response_text(std::string_view status, std::string_view body);

// The authorization URL with its query pairs appended after any the endpoint already has; fails
// with "bad authorization_endpoint: " + cause.
struct AuthorizationRequest {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;
  std::optional<std::string> action;
  bool google = false;
};
Result<std::string> authorization_url(std::string_view endpoint, const AuthorizationRequest& request);

// Replaceable parts of the flows: time limits, the browser, and where instructions are written.
struct SignInSeams {
  std::chrono::milliseconds http_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds browser_wait{std::chrono::seconds(300)};
  // Opens the URL in a browser; empty: the system's default browser. Failures are ignored.
  std::function<void(const std::string& url)> open_browser;
  // Receives the texts meant for the user; empty: the program's notice writer (core/notices.hpp).
  std::function<void(std::string_view text)> write_prompt;
};
void set_sign_in_seams(SignInSeams seams);
SignInSeams sign_in_seams();

}  // namespace quarn::auth
