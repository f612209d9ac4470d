// The profile key of the signed-in account, fetched from the tag service, and the sealing of the
// profile with it.

#include <memory>
#include <optional>

#include <fmt/core.h>

#include "cli/tag/tag_command.hpp"
#include "core/profile_seal.hpp"
#include "core/runtime.hpp"
#include "core/sealed.hpp"
#include "core/text.hpp"
#include "core/userdirs.hpp"
#include "s3/profile_store.hpp"
#include "tag/operations.hpp"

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
  auto key = co_await quarn::tag::fetch_profile_key(c);
  if (!key) {
    using V = quarn::tag::TagError::Variant;
    if (key.error().variant == V::NotSignedIn || key.error().variant == V::Unsupported) co_return Result<void>();
    co_return fail(key.error().kind, quarn::tag::format_tag_error(key.error()));
  }
  auto material = std::make_shared<ProfileKey>(std::move(*key));
  auto out = std::make_shared<std::optional<Result<void>>>();
  std::function<void()> work = [material, out, signal_url] {
    out->emplace(seal_local_profile(material->key, material->generation, signal_url, storage_profile_ids));
  };
  auto ran = co_await run_blocking(std::move(work));
  if (!ran || !out->has_value()) co_return fail(fmt::format("seal task: {}", missing_result_text(ran)));
  co_return std::move(**out);
}

}  // namespace quarn::cli
