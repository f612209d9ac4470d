#pragma once
// The Google Drive browser sign-in after the user was sent to Google's consent page: wait on the
// loopback listener for the redirect, check its state, exchange the code (PKCE) for a refresh
// token and read the account's address. The browser's page is written only once the outcome is
// known, so it never shows a connection that then failed. Nothing is written to disk.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/auth/loopback.hpp"
#include "core/error.hpp"

namespace quarn::s3 {

inline constexpr std::string_view DRIVE_SCOPE = "https://www.googleapis.com/auth/drive.file";

// Google's authorization address for the Drive integration: response_type, client_id,
// redirect_uri, scope, state, code_challenge, code_challenge_method=S256, access_type=offline and
// prompt=consent, in that order (offline with forced consent is what yields a refresh token).
std::string drive_authorization_url(std::string_view client_id, std::string_view redirect_uri, std::string_view state,
                                    std::string_view code_challenge);

// The page shown in the browser with one message.
std::string drive_page_html(std::string_view message);

// One complete HTTP/1.1 answer ("200 OK" or "404 Not Found") with the body's length in bytes and
// Connection: close, assembled first and then written whole before the deadline.
boost::asio::awaitable<Result<void>> write_html_response(auth::LoopbackConnection& connection, std::string_view status,
                                                         std::string_view body,
                                                         std::chrono::steady_clock::time_point deadline);

struct DriveSignIn {
  std::string refresh_token;
  std::string email;
};

// Limits of one sign-in; tests lower them.
struct DriveSignInLimits {
  std::chrono::milliseconds deadline{std::chrono::seconds(300)};  // for the browser's return, from the start
  std::chrono::milliseconds silent{std::chrono::seconds(10)};     // a connection that sends nothing is let go
  std::chrono::milliseconds about_timeout{std::chrono::seconds(60)};
};

// Serves the listener's connections one at a time until one with a "/callback..." target (any
// other target gets 404 and the wait goes on). Failures: "timed out waiting for the browser
// sign-in", "accept: ...", "read: ...", "bad redirect target: ...", "Google authorization error:
// ...", "no authorization code in the redirect", "state mismatch on the OAuth redirect (possible
// CSRF) — aborted", the HTTP client's, the token exchange's ("Google token exchange..."), "Google
// returned no refresh token — ..." and about.get's.
boost::asio::awaitable<Result<DriveSignIn>> drive_sign_in(auth::LoopbackListener listener, std::string redirect_uri,
                                                          std::string expected_state, std::string code_verifier,
                                                          std::string client_id, std::string client_secret,
                                                          DriveSignInLimits limits = {});

// Hands the consent address to the user (a browser, a printed line); called once, before the wait.
// Its outcome is not looked at: the address may still be copied, and the wait ends the sign-in.
using DriveConsentOpener = std::function<void(const std::string& url)>;

// The whole browser sign-in: the client's configuration (its own text when missing), a loopback
// listener on 127.0.0.1 ("bind loopback listener: ..."), a verifier of 32 and a state of 16 random
// bytes, the consent address for the redirect "http://127.0.0.1:{port}/callback" handed to `open`,
// then drive_sign_in. Nothing is opened when the client is not configured.
boost::asio::awaitable<Result<DriveSignIn>> drive_browser_sign_in(DriveConsentOpener open,
                                                                  DriveSignInLimits limits = {});

}  // namespace quarn::s3
