/*
 * Wraps the profile key fetch and the S3 connection store as coroutines for the daemon. The
 * store's calls run through spawn_blocking, so file work does not hold up the async threads. The
 * fetch is serialized by the profile lock, saving and deleting by the settings lock, and reading a
 * secret takes neither.
 */
#include "webd/settings/profile_store.hpp"

#include "core/runtime.hpp"
#include "s3/profile_store.hpp"
#include "tag/profile_key_fetch.hpp"

namespace quarn::webd {

boost::asio::awaitable<Result<tag::ProfileKeyOutcome>> fetch_profile_key(const AppState& state, std::string signal_url,
                                                                         tag::TokenSource token) {
  auto lock = state.profile_lock;
  // Held until the fetch has ended; the profile reset takes this same lock.
  auto guard = co_await lock->lock();
  tag::ProfileKeyFetch how;
  how.token = std::move(token);
  how.storage_profile_ids = s3::s3_profile_ids;
  how.lines.program = "quarnd";
  auto fetch = tag::fetch_profile_key(std::move(signal_url), std::move(how));
  auto outcome = co_await std::move(fetch);
  // Not being signed in arrives as a successful outcome and is turned into an Auth error here, so
  // callers need to check only for failure.
  if (outcome && *outcome == tag::ProfileKeyOutcome::NotSignedIn) co_return fail(ErrorKind::Auth, "not signed in");
  co_return std::move(outcome);
}

boost::asio::awaitable<Result<std::string>> read_s3_secret(std::string id) {
  // The work owns its copy of the id, because it runs on another thread.
  auto work = [id = std::move(id)] { return s3::read_s3_secret_key(id); };
  auto op = spawn_blocking(std::move(work), "task", ErrorKind::Other);
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<void>> save_s3_connection(const AppState& state, s3::Profile profile, std::string secret,
                                                        bool replace) {
  auto lock = state.settings_lock;
  auto guard = co_await lock->lock();
  auto work = [profile = std::move(profile), secret = std::move(secret), replace]() -> Result<void> {
    if (replace) return s3::replace_s3_profile(profile, secret);
    auto added = s3::add_s3_profile(profile, secret);
    // A successful add carries a value that callers do not need; only its error is passed on.
    if (!added) return std::unexpected(std::move(added.error()));
    return {};
  };
  auto op = spawn_blocking(std::move(work), "task", ErrorKind::Other);
  co_return co_await std::move(op);
}

boost::asio::awaitable<Result<void>> delete_s3_connection(const AppState& state, std::string id) {
  auto lock = state.settings_lock;
  auto guard = co_await lock->lock();
  auto work = [id = std::move(id)] { return s3::delete_s3_profile(id); };
  auto op = spawn_blocking(std::move(work), "task", ErrorKind::Other);
  co_return co_await std::move(op);
}

}  // namespace quarn::webd
