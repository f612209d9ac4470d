/*
 * Tries out a connection form: it builds a profile, settles on a secret, opens a client and checks
 * it. The client is a local of the reply coroutine and is never put into the shared state.
 */
#include "webd/api/s3api/s3api_check.hpp"

#include <string>
#include <utility>

#include "core/text.hpp"
#include "s3/storage_client.hpp"
#include "webd/api/s3api/s3api_frame.hpp"

namespace quarn::webd {

namespace {

namespace asio = boost::asio;

asio::awaitable<httpd::StringResponse> test_reply(WebRequest& req) {
  auto reading = read_storage_body<records::SaveReq>(req);
  auto form = co_await std::move(reading);
  if (!form) co_return std::move(form.error());
  s3::Profile profile = new_profile_from_form(*form);
  std::string secret = form->secret;
  if (secret.empty()) {
    const std::string id(trim_white_space(form->id));
    // With an id present, a failed read of the saved secret ends the test; it does not fall
    // through to the Drive sign-in.
    if (!id.empty()) {
      auto read = read_saved_secret(id);
      auto saved = co_await std::move(read);
      if (!saved) co_return storage_error_reply(saved.error().message);
      secret = std::move(*saved);
    } else {
      // The token is copied out and left in place, so the waiting sign-in can still be completed.
      // Without one the secret stays empty and opening the client decides.
      secret = storage_of(req).drive_signin.with([](const DriveSignIn& d) { return d.token.value_or(""); });
    }
  }
  auto opening = s3::open_storage_client(std::move(profile), std::move(secret));
  auto client = co_await std::move(opening);
  if (!client) co_return storage_error_reply(client.error().message);
  auto checking = s3::storage_check(*client);
  auto checked = co_await std::move(checking);
  if (!checked) co_return storage_error_reply(checked.error().message);
  co_return storage_ok();
}

}  // namespace

asio::awaitable<void> post_s3_test(WebRequest& req) {
  auto replying = respond_storage(req, test_reply(req));
  co_await std::move(replying);
}

}  // namespace quarn::webd
