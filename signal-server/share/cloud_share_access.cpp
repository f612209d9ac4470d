#include "signal-server/share/cloud_share_access.hpp"

#include <algorithm>

#include <sodium.h>

#include "core/json_writer.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/cloud/detail/cloud_reply.hpp"
#include "signal-server/http/detail/reply.hpp"
#include "signal-server/limits/share_access.hpp"
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

namespace asio = boost::asio;

namespace {

bool visible_ascii_or_tab(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
}

// The header when it is a clean value (an empty one is the empty password), else the route's own.
std::optional<std::string> supplied_password(const http::request_header<>& headers,
                                             std::optional<std::string> query_pass) {
  if (const auto it = headers.find(SHARE_PASS_HEADER); it != headers.end()) {
    const std::string_view value(it->value().data(), it->value().size());
    if (visible_ascii_or_tab(value)) return std::string(value);
  }
  return query_pass;
}

}  // namespace

CloudResult<void> password_refused(std::string message) {
  return std::unexpected(CloudError::password_refused(std::move(message)));
}

asio::awaitable<CloudResult<void>> check_password_guess(ShareAccessTables& tables, std::string token, std::string salt,
                                                        std::string hash, std::string password, IpAddr client) {
  if (const auto wait = share_pass_locked_out(tables, token, client))
    co_return std::unexpected(
        CloudError::refused(too_many_requests_error("too many password attempts; try again later", *wait, 1)));
  // A stored hash or salt of another length can never match, so nothing is computed for it.
  bool right = false;
  if (hash.size() == SHARE_HASH_BYTES && salt.size() == SHARE_SALT_BYTES) {
    auto computed = co_await hash_share_password(std::move(salt), std::move(password));
    if (!computed) co_return std::unexpected(CloudError::internal("password hash", std::move(computed.error())));
    right = sodium_memcmp(computed->data(), hash.data(), SHARE_HASH_BYTES) == 0;
  }
  if (right) {
    record_share_pass_success(tables, token, client);
    co_return CloudResult<void>{};
  }
  record_share_pass_failure(tables, token, client);
  co_return password_refused("wrong password");
}

asio::awaitable<CloudResult<void>> check_share_access(const CloudConfig& config, std::string token,
                                                      const ShareRecord& share, const http::request_header<>& headers,
                                                      std::optional<std::string> query_pass, IpAddr client) {
  ShareAccessTables& tables = *config.share_access;
  const auto gone = [](const char* message) {
    return std::unexpected(CloudError::refused(ErrorKind::NotFound, 410, message));
  };
  if (share.revoked) co_return gone("this share was revoked");
  const auto now = static_cast<std::int64_t>(unix_seconds(tables.wall_now()));
  if (share.expires_at && now >= *share.expires_at) co_return gone("this share has expired");
  if (share.max_downloads) {
    const bool recent = share.is_dir && share_client_recent(tables, token, client);
    if (!recent && share.downloads >= *share.max_downloads) co_return gone("this share reached its download limit");
  }
  if (!share.pass_salt || !share.pass_hash) co_return CloudResult<void>{};

  auto password = supplied_password(headers, std::move(query_pass));
  if (!password) co_return password_refused("password required");
  auto guess = check_password_guess(tables, std::move(token), *share.pass_salt, *share.pass_hash,
                                    std::move(*password), client);
  co_return co_await std::move(guess);
}

}  // namespace quarn::hub
