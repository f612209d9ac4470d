#pragma once
// Share links as the hub's owner routes answer them: the reply of a creation and one link of the
// owner's listing. The hub writes these, the command line reads them and writes them again as its
// `--json` events.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quarn::records {

// The reply of a creation: {"token", "url"}, both required.
struct ShareCreated {
  std::string token;
  std::string url;
  friend bool operator==(const ShareCreated&, const ShareCreated&) = default;
};
json::Object share_created_json(const ShareCreated& created);
json::JsonResult<ShareCreated> decode_share_created(const json::Value& v);

// One link of the owner's listing, its members in declared order (the array form's). Written with
// every key, a missing value as null; read with `expiresAt`, `maxDownloads`, `name` and `message`
// absent or null and the other eight required (an array form holds at least the first ten).
struct ShareInfo {
  std::string token;
  std::string url;
  std::string path;
  bool is_dir = false;        // `isDir`
  bool has_password = false;  // `hasPassword`
  std::optional<std::int64_t> expires_at;     // `expiresAt`, Unix seconds
  std::optional<std::int64_t> max_downloads;  // `maxDownloads`
  std::int64_t downloads = 0;
  std::int64_t created_at = 0;  // `createdAt`
  bool revoked = false;
  std::optional<std::string> name;
  std::optional<std::string> message;
  friend bool operator==(const ShareInfo&, const ShareInfo&) = default;
};
json::Object share_info_json(const ShareInfo& info);
json::JsonResult<ShareInfo> decode_share_info(const json::Value& v);

// The listing reply: {"shares": [ShareInfo...]}, `shares` required.
json::Object share_listing_json(std::span<const ShareInfo> shares);
json::JsonResult<std::vector<ShareInfo>> decode_share_listing(const json::Value& v);

}  // namespace quarn::records
