#pragma once
// A send as the owner's listing of sends shows it: a short-lived folder that ends as one share link.

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace quarn::records {

// Written with all 13 keys, a missing value as null. `token`, `url`, `maxDownloads` only once the
// send has become a live share; `files` and `bytes` are what its folder holds. Read with the
// seven non-nullable members required and the others absent or null.
struct SendInfo {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> message;
  std::int64_t created_at = 0;                // `createdAt`, Unix seconds
  std::int64_t expires_at = 0;                // `expiresAt`
  std::optional<std::int64_t> completed_at;   // `completedAt`
  std::optional<std::string> token;
  std::optional<std::string> url;
  std::int64_t downloads = 0;
  std::optional<std::int64_t> max_downloads;  // `maxDownloads`
  bool has_password = false;                  // `hasPassword`
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const SendInfo&, const SendInfo&) = default;
};
json::Object send_info_json(const SendInfo& s);
json::JsonResult<SendInfo> decode_send_info(const json::Value& v);

}  // namespace quarn::records
