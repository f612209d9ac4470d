#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/storage/integration_verbs.hpp"
#include "core/auth/loopback.hpp"
#include "core/display_text.hpp"
#include "platform/browser.hpp"
#include "s3/gdrive_helpers.hpp"
#include "s3/storage_config.hpp"

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace store = ::quarn::s3;

asio::awaitable<Result<store::DriveSignIn>> sign_in_to_drive(StorageServices services) {
  auto client = store::gdrive_client_config();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto listener = co_await auth::LoopbackListener::bind();
  if (!listener) co_return std::unexpected(std::move(listener.error()));
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", listener->port());
  auto verifier = store::random_urlsafe(32);
  if (!verifier) co_return std::unexpected(std::move(verifier.error()));
  auto state = store::random_urlsafe(16);
  if (!state) co_return std::unexpected(std::move(state.error()));
  const std::string url =
      store::drive_authorization_url(client->client_id, redirect_uri, *state, store::pkce_challenge(*verifier));

  write_stderr(fmt::format("Opening your browser for the Google sign-in…\nIf it doesn't open, visit:\n  {}\n", url));
  // A browser that does not start is no failure: the address above is there to copy.
  if (services.open_browser)
    services.open_browser(url);
  else
    (void)platform::open_in_browser(url);

  auto done = co_await store::drive_sign_in(std::move(*listener), redirect_uri, std::move(*state), std::move(*verifier),
                                            client->client_id, client->client_secret, services.sign_in_limits);
  if (!done) {
    // Google's error and description come from the redirect, which any local page can send.
    Error e = std::move(done.error());
    e.message = escape_unsafe_chars(e.message);
    co_return std::unexpected(std::move(e));
  }
  write_stderr(fmt::format("Signed in as {}.\n", escape_unsafe_chars(done->email)));
  co_return std::move(*done);
}

}  // namespace quarn::cli::storage
