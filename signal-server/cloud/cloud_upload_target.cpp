/*
 * Decides where an upload lands. A path whose first segment is the send folder must name a send
 * that is still open; any other path is ordinary storage, which the free plan is refused. Both
 * ways end in a checked path paired with the caller, who is moved through so that later steps can
 * read the plan.
 */
#include "signal-server/cloud/detail/cloud_upload_target.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/text.hpp"
#include "signal-server/cloud/cloud_paths.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/cloud/detail/cloud_send_rules.hpp"
#include "signal-server/http/detail/reply.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

constexpr std::string_view SEND_FOLDER = ".send";

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

asio::awaitable<CloudResult<UploadTarget>> resolve_upload_target(const CloudConfig& config, BearerUser caller,
                                                                 std::string requested) {
  const std::string_view trimmed = trim_slashes(trim_white_space(requested));
  // Compares the whole first segment: ".sends/a" is ordinary storage, while a bare ".send" has no
  // slash, counts as the send folder and is refused below.
  if (trimmed.substr(0, trimmed.find('/')) != SEND_FOLDER) {
    if (auto refused = free_plan_refusal(caller))
      co_return std::unexpected(CloudError::refused(with_status(ErrorKind::Auth, refused->status, std::move(refused->message))));
    auto path = checked_cloud_path(requested, false);
    if (!path) co_return std::unexpected(CloudError::refused(std::move(path.error())));
    co_return UploadTarget{std::move(caller), std::move(*path)};
  }
  // For a bare ".send" the min gives 5 instead of 6, as substr would throw past the end.
  const std::string_view rest = trimmed.substr(std::min(trimmed.size(), SEND_FOLDER.size() + 1));
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos)
    co_return std::unexpected(CloudError::refused(with_status(ErrorKind::Invalid, 400, "invalid send path")));
  const std::string_view send_id = rest.substr(0, slash);
  if (!is_hex_id32(send_id))
    co_return std::unexpected(CloudError::refused(with_status(ErrorKind::Invalid, 400, "invalid send id")));
  auto file = checked_cloud_path(rest.substr(slash + 1), false);
  if (!file) co_return std::unexpected(CloudError::refused(std::move(file.error())));
  std::string path = std::string(SEND_FOLDER) + "/" + std::string(send_id) + "/" + *file;
  // Passes a copy of caller.sub, since `caller` is still needed for the result.
  if (auto open = co_await check_send_open(config, caller.sub, path); !open) co_return std::unexpected(std::move(open.error()));
  co_return UploadTarget{std::move(caller), std::move(path)};
}

}  // namespace quarn::hub
