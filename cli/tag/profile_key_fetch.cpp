// The profile key of the signed-in account from the tag service (kept from an earlier start, or
// fetched), and the sealing of the profile with it.

#include "cli/tag/tag_command.hpp"
#include "s3/profile_store.hpp"
#include "tag/profile_key_fetch.hpp"

namespace quarn::cli {

boost::asio::awaitable<Result<void>> fetch_profile_key(std::string signal_url) {
  quarn::tag::ProfileKeyFetch how;
  how.token = []() { return dispatch_services().access_token(); };
  how.storage_profile_ids = quarn::s3::s3_profile_ids;
  auto fetch = quarn::tag::fetch_profile_key(std::move(signal_url), std::move(how));
  auto outcome = co_await std::move(fetch);
  // A hub without the key service, or one that takes no sign-in, leaves the profile as it is and
  // the command goes on.
  if (!outcome) co_return std::unexpected(std::move(outcome.error()));
  co_return Result<void>();
}

}  // namespace quarn::cli
