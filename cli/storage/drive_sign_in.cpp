#include <fmt/core.h>

#include "cli/shell/output.hpp"
#include "cli/storage/integration_verbs.hpp"
#include "core/display_text.hpp"
#include "platform/browser.hpp"
#include "s3/gdrive_sign_in.hpp"

namespace quarn::cli::storage {

namespace asio = boost::asio;
namespace store = ::quarn::s3;

asio::awaitable<Result<store::DriveSignIn>> sign_in_to_drive(StorageServices services) {
  auto opener = [&services](const std::string& url) {
    write_stderr(fmt::format("Opening your browser for the Google sign-in…\nIf it doesn't open, visit:\n  {}\n", url));
    // A browser that does not start is no failure: the address above is there to copy.
    if (services.open_browser)
      services.open_browser(url);
    else
      (void)platform::open_in_browser(url);
  };
  auto signing_in = store::drive_browser_sign_in(opener, services.sign_in_limits);
  auto done = co_await std::move(signing_in);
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
