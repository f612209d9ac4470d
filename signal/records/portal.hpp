#pragma once
// Upload portals as the hub's owner routes answer them: the owner's view of one portal, the
// listing, and the reply of a creation or duplication.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quarn::records {

// Everything of a portal but its owner, its password salt, its day window and the owner's plan,
// in declared order (the array form's). Written with all 16 keys, a missing expiry as null; read
// with `token`, `url`, `name` and `destPath` required (an array form holds at least the first five)
// and the rest keeping these defaults when absent. Only `expiresAt` may be null.
struct Portal {
  std::string token;
  std::string url;
  std::string name;
  std::string message;
  std::string dest_path;          // `destPath`
  bool require_email = true;      // `requireEmail`
  bool has_password = false;      // `hasPassword`
  std::uint64_t max_package_bytes = 0;  // `maxPackageBytes`
  std::uint64_t max_daily_bytes = 0;    // `maxDailyBytes`
  std::string notify_emails;            // `notifyEmails`
  std::optional<std::int64_t> expires_at;  // `expiresAt`, Unix seconds; none: never
  bool enabled = true;
  bool revoked = false;
  std::int64_t created_at = 0;  // `createdAt`
  std::uint64_t packages = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const Portal&, const Portal&) = default;
};
json::Object portal_json(const Portal& portal);
json::JsonResult<Portal> decode_portal(const json::Value& v);

// The listing reply: {"portals": [Portal...]}, `portals` required.
json::Object portal_listing_json(std::span<const Portal> portals);
json::JsonResult<std::vector<Portal>> decode_portal_listing(const json::Value& v);

// The reply of a creation or a duplication: {"token", "url"}, both required.
struct PortalCreated {
  std::string token;
  std::string url;
  friend bool operator==(const PortalCreated&, const PortalCreated&) = default;
};
json::Object portal_created_json(const PortalCreated& created);
json::JsonResult<PortalCreated> decode_portal_created(const json::Value& v);

}  // namespace quarn::records
