#include "core/on_strand.hpp"
#include "webd/api/s3api/s3api_drive.hpp"

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/auth/loopback.hpp"
#include "s3/gdrive_helpers.hpp"
#include "s3/gdrive_sign_in.hpp"
#include "s3/storage_config.hpp"
#include "webd/api/s3api/s3api_frame.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

struct SignInInputs {
  std::string redirect_uri;
  std::string state;
  std::string verifier;
  std::string client_id;
  std::string client_secret;
};

// Records the outcome only while this task's slot is still the stored one: a newer start or an
// account change has already reset the sign-in and must not see this one's result.
asio::awaitable<void> run_drive_signin_task(std::shared_ptr<StorageState> st, auth::LoopbackListener listener,
                                            SignInInputs in, std::shared_ptr<jobs::CancelSlot> stop) {
  using namespace asio::experimental::awaitable_operators;
  s3::DriveSignInLimits limits;
  limits.deadline = st->drive_signin_wait;
  auto signing = s3::drive_sign_in(std::move(listener), std::move(in.redirect_uri), std::move(in.state),
                                   std::move(in.verifier), std::move(in.client_id), std::move(in.client_secret), limits);
  auto stopped = stop->wait();
  auto race = on_strand(std::move(signing) || std::move(stopped));
  auto first = co_await std::move(race);
  if (first.index() == 1) co_return;
  auto outcome = std::move(std::get<0>(first));
  st->drive_signin.with([&](DriveSignIn& d) {
    if (d.abort_handle != stop) return;
    d.running = false;
    d.abort_handle.reset();
    if (outcome) {
      d.email = std::move(outcome->email);
      d.token = std::move(outcome->refresh_token);
    } else {
      d.error = outcome.error().message;
    }
  });
}

asio::awaitable<httpd::StringResponse> start_reply(WebRequest& req) {
  auto reading = read_storage_any_body(req);
  if (auto refused = co_await std::move(reading)) co_return std::move(*refused);
  auto config = s3::gdrive_client_config();
  if (!config) co_return storage_error_reply(config.error().message);
  auto binding = auth::LoopbackListener::bind();
  auto listener = co_await std::move(binding);
  if (!listener) co_return storage_error_reply(listener.error().message);
  SignInInputs in;
  in.redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());
  auto verifier = s3::random_urlsafe(32);
  if (!verifier) co_return storage_error_reply(verifier.error().message);
  auto state = s3::random_urlsafe(16);
  if (!state) co_return storage_error_reply(state.error().message);
  in.verifier = std::move(*verifier);
  in.state = std::move(*state);
  in.client_id = config->client_id;
  in.client_secret = config->client_secret;
  const std::string auth_url =
      s3::drive_authorization_url(in.client_id, in.redirect_uri, in.state, s3::pkce_challenge(in.verifier));

  std::shared_ptr<StorageState> st = req.state.storage;
  // The slot goes in before the task starts, so the task can tell whether it is still the current one.
  auto stop = std::make_shared<jobs::CancelSlot>();
  auto earlier = st->drive_signin.with([&](DriveSignIn& d) {
    auto handle = std::exchange(d.abort_handle, stop);
    d.email.reset();
    d.error.reset();
    d.token.reset();
    d.running = true;
    return handle;
  });
  if (earlier) earlier->cancel();
  auto ex = co_await asio::this_coro::executor;
  auto task = run_drive_signin_task(st, std::move(*listener), std::move(in), stop);
  asio::co_spawn(asio::make_strand(ex), std::move(task), asio::detached);
  json::Object o;
  o.set("authUrl", auth_url);
  co_return storage_ok(std::move(o));
}

httpd::StringResponse status_reply(const StorageState& st) {
  return st.drive_signin.view([](const DriveSignIn& d) {
    json::Object o;
    o.set("email", d.email ? json::Value(*d.email) : json::Value(nullptr));
    o.set("error", d.error ? json::Value(*d.error) : json::Value(nullptr));
    o.set("ready", d.token.has_value());
    o.set("running", d.running);
    return httpd::json_reply(200, json::to_string(json::Value(std::move(o))));
  });
}

}  // namespace

asio::awaitable<void> post_s3_gdrive_start(WebRequest& req) {
  auto replying = respond_storage(req, start_reply(req));
  co_await std::move(replying);
}

asio::awaitable<void> get_s3_gdrive_status(WebRequest& req) {
  auto sent = req.respond(status_reply(storage_of(req)));
  co_await std::move(sent);
}

}  // namespace quarn::webd
