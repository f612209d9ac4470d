// The profile key of the signed-in account from the tag service (kept from an earlier start, or
// fetched), and the sealing of the profile with it.

#include "cli/tag/tag_command.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "s3/profile_store.hpp"
#include "tag/profile_unlock.hpp"

namespace quarn::cli {

namespace {

Result<std::vector<std::string>> storage_profile_ids() {
  auto profiles = quarn::s3::load_s3_profiles();
  if (!profiles) return std::unexpected(std::move(profiles.error()));
  std::vector<std::string> ids;
  for (const auto& p : *profiles) ids.push_back(p.id);
  return ids;
}

}  // namespace

boost::asio::awaitable<Result<void>> fetch_profile_key(std::string signal_url) {
  if (!active_account()) co_return Result<void>();
  // A profile sealed against one hub keeps asking that hub for its key.
  if (auto sealed_at = read_seal_marker_signal(); sealed_at && !trim_white_space(*sealed_at).empty())
    signal_url = *sealed_at;
  quarn::tag::TagClient c = quarn::tag::tag_client(signal_url);
  c.token = []() { return dispatch_services().access_token(); };
  auto unlock = quarn::tag::unlock_profile_with_key(std::move(c), std::move(signal_url), storage_profile_ids);
  co_return co_await std::move(unlock);
}

}  // namespace quarn::cli
