#pragma once
// The account routes: who is signed in (GET /api/auth/whoami), the interactive sign-in (POST
// /api/auth/login), the sign-out (POST /api/auth/logout) and the two-factor set-up (POST
// /api/auth/setup-2fa). A sign-out moves the state's `sign_out_epoch`; a sign-in or set-up that
// was pending across it takes back what it stored when it ends.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/auth/sign_in_records.hpp"
#include "webd/records/record_reader.hpp"

namespace quarn::webd {

struct AppState;
struct WebRequest;

inline constexpr std::string_view SIGN_IN_UNDONE_TEXT = "signed out while the sign-in was pending";
inline constexpr std::string_view SETUP_UNDONE_TEXT = "signed out while the setup was pending";
// The provider's account action that adds a one-time-password factor.
inline constexpr std::string_view TOTP_ACTION = "CONFIGURE_TOTP";
// The transfer id of the page notices that carry the sign-in's instructions.
inline constexpr std::string_view SIGN_IN_NOTICE_ID = "signin";

struct AuthLoginReq {
  bool google = false;
  bool device = false;  // the device flow; `google` is then not consulted
  static constexpr records::RecordNames NAMES{"struct AuthLoginReq", ""};
  static constexpr records::Field<AuthLoginReq> FIELDS[] = {
      {"google", false, &AuthLoginReq::google},
      {"device", false, &AuthLoginReq::device},
  };
};

// The username, or "username <email>" when the e-mail is present, not empty and not the username.
std::string account_label(const auth::SignedInProfile& user);

// The last step of every interactive sign-in, made as `subject`: with no sign-out since
// `snapshot`, the account's access token becomes the hub bearer (a failure to get one leaves the
// bearer as it was) and the sign-in stands (true); otherwise this sign-in is taken back (the stored
// record only while it is still this account's, so another program's later sign-in stays) and the
// bearer cleared (false).
boost::asio::awaitable<bool> finish_sign_in(const AppState& state, std::uint64_t snapshot, std::string subject);

// Sends the sign-in client's instructions to standard error and, as notices of the "signin"
// transfer, to every open page: a device sign-in's code is otherwise seen only on a hidden console.
void install_sign_in_prompt(const AppState& state);

// 200 {email, maxFileSize, picture, plan, signedIn, subject, user} with "cache-control: no-store";
// a stored sign-in that cannot be read, or whose grant the provider refused, counts as signed out.
// Never reaches the network.
boost::asio::awaitable<void> get_auth_whoami(WebRequest& req);

// Body refusal, CSRF (403), the browser or device sign-in (400 with its text), the pending check
// (409 SIGN_IN_UNDONE_TEXT), then the account's profile key (a failure only a console line), the
// storage job stopped and the tag supervisor woken; 200 {subject, user}.
boost::asio::awaitable<void> post_auth_login(WebRequest& req);

// CSRF (403); the epoch moved, the local sign-out with the hub's limits forgotten, the storage job
// stopped, the tag supervisor woken; 200 with an empty body. Nothing is sent to the provider.
boost::asio::awaitable<void> post_auth_logout(WebRequest& req);

// CSRF (403), the browser flow with the TOTP account action (400 with its text), the pending check
// (409 SETUP_UNDONE_TEXT); a flow that ended on another account than the one before is treated as
// that account's sign-in (key, storage job); the supervisor woken; 200 {action_status, user}.
boost::asio::awaitable<void> post_auth_setup_2fa(WebRequest& req);

}  // namespace quarn::webd
