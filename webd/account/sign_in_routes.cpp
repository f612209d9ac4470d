/*
 * Serves the account routes by keeping the stored sign-in, the hub bearer and the state's
 * `sign_out_epoch` in step. The login and the two-factor set-up run alike: take a snapshot of the
 * epoch, wait for the provider's flow, then let `finish_sign_in` compare the two before anything
 * is reported as signed in. The sign-out is the one writer of the epoch here, so it needs no
 * handle on a flow still waiting. Both sides end by ringing the tag supervisor, after the bearer
 * and the storage job are settled.
 */
#include "webd/account/sign_in_routes.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "core/auth/plan.hpp"
#include "core/auth/sign_in.hpp"
#include "core/auth/token_store.hpp"
#include "core/httpd/reply.hpp"
#include "core/json_writer.hpp"
#include "core/runtime.hpp"
#include "core/userdirs.hpp"
#include "signal/bearer.hpp"
#include "signal/limits.hpp"
#include "signal/sign_out.hpp"
#include "webd/api/s3api/s3api_state.hpp"
#include "webd/events/event_stream.hpp"
#include "webd/http/json_body.hpp"
#include "webd/http/security_headers.hpp"
#include "webd/http/web_request.hpp"
#include "webd/settings/profile_store.hpp"

namespace quarn::webd {

namespace {

namespace http = httpd::http;

// `write` may take only part of the text, so the loop goes on from `done`. An error or a zero
// result drops the rest without telling the caller, for whom this output is optional.
void write_stderr(std::string_view text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// An absent value becomes JSON null rather than a missing key, so the replies have the same shape
// signed in or out.
void optional_text(json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string(*text);
  else
    w.null();
}

// What a sign-in of a new account brings along: its profile key, and the previous account's
// storage job stopped.
boost::asio::awaitable<void> take_up_account(const AppState& state) {
  auto fetch = fetch_profile_key(state, state.signal_url);
  auto fetched = co_await std::move(fetch);
  if (!fetched) write_stderr(fmt::format("quarnd: profile key fetch after login failed: {}\n", fetched.error().message));
  state.storage->cancel_current_job();
}

}  // namespace

std::string account_label(const auth::SignedInProfile& user) { return auth::display_name(user.username, user.email); }

boost::asio::awaitable<bool> finish_sign_in(const AppState& state, std::uint64_t snapshot, std::string subject) {
  // Logout only ever adds to the epoch, so equality means none came in between: snapshot 4 and
  // epoch 4 stand, while one logout makes it 5 and the sign-in is undone.
  if (state.sign_out_epoch->load() == snapshot) {
    auto op = auth::access_token();
    auto token = co_await std::move(op);
    if (token) set_signal_bearer(std::move(*token));
    co_return true;
  }
  // The sign-out came after this sign-in was stored, so it wins; a sign-in another program stored
  // since then is not this one's to take back.
  auto undo = [subject = std::move(subject)] { return auth::undo_sign_in(subject); };
  // The result is dropped: even when the undo fails, the bearer is cleared and the caller hears
  // false.
  auto op = spawn_blocking(std::move(undo));
  (void)co_await std::move(op);
  set_signal_bearer(std::nullopt);
  co_return false;
}

void install_sign_in_prompt(const AppState& state) {
  // Starts from the seams in place and replaces only `write_prompt`, so the others stay as they
  // were set.
  auth::SignInSeams seams = auth::sign_in_seams();
  // `state` is captured by copy because the prompt stays installed after the request that set it
  // has ended.
  seams.write_prompt = [state](std::string_view text) {
    write_stderr(text);
    ProgressEvent notice;
    notice.transfer_id = SIGN_IN_NOTICE_ID;
    notice.state = "notices";
    notice.notices.emplace_back(text);
    (void)broadcast_event(state, std::move(notice));
  };
  auth::set_sign_in_seams(std::move(seams));
}

boost::asio::awaitable<void> get_auth_whoami(WebRequest& req) {
  auto read = [] { return auth::load_signed_in_login(); };
  auto op = spawn_blocking(std::move(read));
  auto loaded = co_await std::move(op);
  std::optional<auth::Stored> stored;
  // Two layers to pass: the read may fail, or succeed with no record. Either way `stored` stays
  // empty and the reply says signed out.
  if (loaded && *loaded) stored = std::move(**loaded);
  // The hub's limits are looked up apart from the stored record, and their plan wins over the
  // stored one.
  const std::optional<HubPlan> limits = hub_limits();

  std::optional<std::string> plan;
  if (limits)
    plan = limits->plan;
  else if (stored)
    plan = stored->plan;

  std::string body;
  json::Writer w(body);
  w.begin_object();
  w.key("email");
  optional_text(w, stored ? stored->email : std::nullopt);
  // 0 here means that no hub limits are known, not that nothing may be sent.
  w.key("maxFileSize").integer(limits ? limits->max_bytes : std::uint64_t{0});
  w.key("picture");
  optional_text(w, stored ? stored->picture : std::nullopt);
  w.key("plan");
  optional_text(w, plan);
  w.key("signedIn").boolean(stored.has_value());
  w.key("subject");
  optional_text(w, stored ? std::optional<std::string>(stored->subject) : std::nullopt);
  w.key("user");
  optional_text(w, stored ? std::optional<std::string>(account_label(stored->profile())) : std::nullopt);
  w.end_object();
  auto res = httpd::json_reply(200, std::move(body));
  res.set(http::field::cache_control, "no-store");
  co_await req.respond(std::move(res));
}

boost::asio::awaitable<void> post_auth_login(WebRequest& req) {
  auto read = read_json_body<AuthLoginReq>(req);
  auto login = co_await std::move(read);
  if (!login) {
    co_await req.respond(std::move(login.error()));
    co_return;
  }
  // Checked after the body, so a malformed body gets its own refusal even when the CSRF check
  // would fail too.
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  install_sign_in_prompt(req.state);
  // Must be read before the flow is awaited; read afterwards, it would already include a logout
  // made meanwhile, and the sign-in would wrongly stand.
  const std::uint64_t snapshot = req.state.sign_out_epoch->load();

  Result<auth::SignedInProfile> user;
  if (login->device) {
    auto op = auth::device_sign_in(req.state.signal_url);
    user = co_await std::move(op);
  } else {
    auto op = auth::browser_login(std::nullopt, login->google, req.state.signal_url);
    auto signed_in = co_await std::move(op);
    if (signed_in)
      user = std::move(signed_in->profile);
    else
      user = std::unexpected(std::move(signed_in.error()));
  }
  if (!user) {
    co_await req.respond(text_reply(400, user.error().message));
    co_return;
  }
  // The subject is copied, not moved, since the reply below still needs `user`.
  auto finish = finish_sign_in(req.state, snapshot, user->subject);
  if (!co_await std::move(finish)) {
    co_await req.respond(text_reply(409, SIGN_IN_UNDONE_TEXT));
    co_return;
  }
  auto take_up = take_up_account(req.state);
  co_await std::move(take_up);
  req.state.tag->wake.ring();

  std::string body;
  json::Writer w(body);
  w.begin_object().key("subject").string(user->subject).key("user").string(account_label(*user)).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

boost::asio::awaitable<void> post_auth_logout(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  // Moved before the local sign-out starts, so a sign-in that reaches its check while the store is
  // being cleared already sees the change.
  req.state.sign_out_epoch->fetch_add(1);
  auto work = [] {
    sign_out_locally(true);
    return Result<void>();
  };
  auto op = spawn_blocking(std::move(work));
  (void)co_await std::move(op);
  req.state.storage->cancel_current_job();
  req.state.tag->wake.ring();
  co_await req.respond(httpd::empty_reply(http::status::ok));
}

boost::asio::awaitable<void> post_auth_setup_2fa(WebRequest& req) {
  if (auto refused = check_csrf(req, req.route.csrf)) {
    co_await req.respond(std::move(*refused));
    co_return;
  }
  install_sign_in_prompt(req.state);
  const std::uint64_t snapshot = req.state.sign_out_epoch->load();
  // Read before the flow, which may store another account. With nobody signed in it is empty,
  // which differs from any subject, so the account is taken up as new.
  const std::optional<std::string> before = active_account();

  auto op = auth::browser_login(std::string(TOTP_ACTION), false, req.state.signal_url);
  auto done = co_await std::move(op);
  if (!done) {
    co_await req.respond(text_reply(400, done.error().message));
    co_return;
  }
  auto finish = finish_sign_in(req.state, snapshot, done->profile.subject);
  if (!co_await std::move(finish)) {
    co_await req.respond(text_reply(409, SETUP_UNDONE_TEXT));
    co_return;
  }
  // The provider's page may have signed somebody else in: then this was that account's sign-in.
  if (before != std::optional<std::string>(done->profile.subject)) {
    auto take_up = take_up_account(req.state);
    co_await std::move(take_up);
  }
  req.state.tag->wake.ring();

  std::string body;
  json::Writer w(body);
  w.begin_object().key("action_status");
  optional_text(w, done->action_status);
  w.key("user").string(account_label(done->profile)).end_object();
  co_await req.respond(httpd::json_reply(200, std::move(body)));
}

}  // namespace quarn::webd
