#pragma once
// Packages received through the owner's upload portals, as the hub lists them: one portal's
// packages, and every portal's since a point in time for polling.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quarn::records {

enum class PackageStatus { Uploading, Complete, Abandoned, Other };
// "uploading", "complete", "abandoned", "other".
std::string_view package_status_word(PackageStatus status);
// The word's status; a word of none of the three (letter case counts) is Other.
PackageStatus package_status(std::string_view word);
// A status as the hub writes it (the word) or as a one-key object whose value is null; any other
// value fails.
json::JsonResult<PackageStatus> decode_package_status(const json::Value& v);

// Written with all 18 keys, a missing value as null. Read with `id`, `portalToken` and `status`
// required; the texts but `portalName` and the completion time may be absent or null, and
// `portalName`, the counts and `createdAt` may be absent (empty, 0). The array form's order puts
// `folder` before `path` and stops no earlier than `status`.
struct Package {
  std::string id;
  std::string portal_token;  // `portalToken`
  std::string portal_name;   // `portalName`
  std::optional<std::string> sender_name, sender_email, package_name, message, tag;
  std::optional<std::string> path;    // none until a file has arrived
  std::optional<std::string> folder;  // the last segment of `path`
  PackageStatus status = PackageStatus::Other;
  std::optional<std::string> error;
  std::uint64_t files = 0, bytes = 0;
  std::uint64_t declared_files = 0, declared_bytes = 0;  // what the sender announced
  std::int64_t created_at = 0;                           // Unix seconds
  std::optional<std::int64_t> completed_at;
  friend bool operator==(const Package&, const Package&) = default;
};
json::Object package_json(const Package& p);
json::JsonResult<Package> decode_package(const json::Value& v);

// A bare array of records; any record that does not read fails the whole list.
json::Array packages_json(std::span<const Package> packages);
json::JsonResult<std::vector<Package>> decode_packages(const json::Value& v);

// One portal's packages: {"packages": [...]}, `packages` required.
json::Object portal_packages_json(std::span<const Package> packages);
json::JsonResult<std::vector<Package>> decode_portal_packages(const json::Value& v);

// Every portal's packages since a point in time: {"packages": [...], "now": n}, both required.
struct PackagesSince {
  std::vector<Package> packages;
  std::int64_t now = 0;  // the hub's clock, for the next poll
  friend bool operator==(const PackagesSince&, const PackagesSince&) = default;
};
json::Object packages_since_json(const PackagesSince& since);
json::JsonResult<PackagesSince> decode_packages_since(const json::Value& v);

}  // namespace quarn::records
