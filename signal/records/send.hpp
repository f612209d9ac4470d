#pragma once
// A send: a short-lived folder that ends as one share link; as the owner's listing shows it, the
// start's reply and the listing's, and the plan's rules both carry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "signal/records/account.hpp"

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

// The plan's rules for sends, members of the start's and the listing's replies beside their own:
// `defaultTtlSecs`, `limits` (the allowances the send's files count against), `maxFileBytes` (0 for
// none) and `maxTtlSecs`; all four required.
struct SendRules {
  std::int64_t default_ttl_secs = 0;
  CloudLimits limits;
  std::uint64_t max_file_bytes = 0;
  std::int64_t max_ttl_secs = 0;
  friend bool operator==(const SendRules&, const SendRules&) = default;
};
// The four members alone.
json::Object send_rules_json(const SendRules& rules);
json::JsonResult<SendRules> decode_send_rules(const json::Value& v);

// The reply of POST /storage/send: the new send's id, its folder's path and its expiry (Unix
// seconds) with the rules; all required.
struct SendStarted {
  std::string id;
  std::string path;
  std::int64_t expires_at = 0;  // `expiresAt`
  SendRules rules;
  friend bool operator==(const SendStarted&, const SendStarted&) = default;
};
json::Object send_started_json(const SendStarted& s);
json::JsonResult<SendStarted> decode_send_started(const json::Value& v);

// The reply of GET /storage/send: the caller's plan word, the open and shared sends, the bytes the
// account stores (`usage` {"bytes"}) with the rules; all required.
struct SendListing {
  std::string plan;
  std::vector<SendInfo> sends;
  std::uint64_t usage_bytes = 0;
  SendRules rules;
  friend bool operator==(const SendListing&, const SendListing&) = default;
};
json::Object send_listing_json(const SendListing& l);
json::JsonResult<SendListing> decode_send_listing(const json::Value& v);

}  // namespace quarn::records
