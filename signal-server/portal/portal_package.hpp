#pragma once
// The uploader's side of a portal: the gate every request of an existing package passes (its upload
// grant, the portal's state and the package's), the two gates of the routes that act on a portal
// (cloud storage with the network's budget, and the portal password), the checks of a declared file
// list, the daily allowance's refund, what is known of a package's uploads in flight, and the JSON
// the owner and the package manifest show. Include only from translation units that use Beast anyway.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <pqxx/row>

#include "core/auth/plan.hpp"
#include "core/json.hpp"
#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_upload_registry.hpp"
#include "signal-server/http/detail/http.hpp"
#include "signal-server/base/ip_addr.hpp"
#include "signal-server/portal/portal.hpp"
#include "signal-server/limits/ratelimit.hpp"

namespace quarn::hub {

struct HubState;

inline constexpr std::string_view PORTAL_PASS_HEADER = "x-quarn-portal-pass";
inline constexpr std::size_t PACKAGE_MAX_FILES = 500;
// A package's grant opens its uploads for this long after creation, whatever else is configured.
inline constexpr std::int64_t PACKAGE_GRANT_LIFETIME_SECS = 86400;
inline constexpr std::int64_t PORTAL_DAY_SECS = 86400;
inline constexpr std::string_view PACKAGE_MANIFEST_NAME = "quarn-package.json";

// The portal clock in whole Unix seconds: the process's clock, which tests replace.
std::int64_t portal_now();

// The body of the routes that act on a whole package: {"grant": text}.
struct GrantBody {
  std::string grant;
};
json::JsonResult<GrantBody> read_grant_body(const json::Value& v);

// A package that may still take uploads, with its portal and the owner's plan, as the gate found it.
struct PackageGrant {
  std::string id;
  std::string token;  // the portal's
  std::string owner_sub;
  std::int64_t grant_expires_at = 0;
  std::string status;
  std::optional<std::string> folder;  // the package folder's cloud path, once a file was booked
  std::optional<std::string> sender_name;
  std::optional<std::string> sender_email;
  std::optional<std::string> package_name;
  std::int64_t created_at = 0;
  bool enabled = true;
  bool revoked = false;
  std::optional<std::int64_t> expires_at;
  std::string dest_path;
  std::string name;  // the portal's
  Plan plan = Plan::Free;

  // Who the multipart operations act for: the owner's storage, tagged with the package.
  UploadCaller caller() const;
};

// The digest form in which a grant is stored: 64 lowercase hex digits of its BLAKE3 hash.
std::string grant_digest_hex(std::string_view grant);

// The package `id` under portal `token` when `grant` is its grant: 404 "no such package" for an
// unknown id, another portal's package and a wrong grant alike; then 410 for a removed, expired or
// closed portal, an expired grant and a package no longer uploading; 500 for a failed lookup (cause
// "grant: ..." logged). Reads only.
boost::asio::awaitable<CloudResult<PackageGrant>> load_package_grant(const CloudConfig& config, std::string token,
                                                                     std::string id, std::string grant);

// A portal route's first gate: 503 on a hub without cloud storage (nothing charged), then one request
// of `budget` charged to the client's network, refused with the limiter's 429.
struct PublicCaller {
  const CloudConfig* config = nullptr;
  IpAddr client;  // behind trusted proxies
};
Result<PublicCaller> require_cloud(HubState& state, const HttpExchange& ex, BudgetKind budget);

// Success for a portal without a password or a request that holds the right one. Otherwise the
// password refusal "password required" for a missing header or one with anything but visible ASCII
// and tabs (not counted, and answered during a lockout too), 429 while the client's network is
// locked out, and the password refusal "wrong password" (counted); the route answers both password
// refusals with its page's brand.
boost::asio::awaitable<CloudResult<void>> check_portal_password(const CloudConfig& config, const PortalRow& portal,
                                                                const http::request_header<>& headers, IpAddr client);

// A declared path in its normal form, or the refusal (kind Invalid): the cloud path rules, then no component
// beginning with "." and none named exactly "quarn-package.json", so every key stays inside the
// package folder and the manifest's name stays free. Nothing is percent-decoded.
Result<std::string> package_file_path(std::string_view path);

struct DeclaredFile {
  std::string path;
  std::int64_t size = 0;
};
struct DeclaredFiles {
  std::vector<DeclaredFile> files;  // normalized, in the given order
  std::uint64_t total = 0;
};
// 1 to 500 files, each path through package_file_path, sizes above 0 and below 2^63, no path twice
// once normalized, and a total within 64 bits; the first refusal is an Invalid error.
Result<DeclaredFiles> validate_package_files(std::span<const DeclaredFile> files);

// An upload in flight of the grant's package, read under the table's lock.
struct PortalUploadInfo {
  std::uint64_t declared = 0;
  std::string path;
  std::uint64_t received = 0;  // stored parts and refused part bodies, saturating
};
std::optional<PortalUploadInfo> portal_upload_info(UploadRegistry& uploads, std::string_view upload_id,
                                                   const PackageGrant& grant);

// Whether an upload still keeps the package open: false only when its destination is one of the
// recorded files inside the folder.
bool upload_still_open(std::string_view folder, std::string_view dest, const std::set<std::string, std::less<>>& uploaded);

// Gives `bytes` back to the portal's daily allowance, never below 0. 0 runs nothing; a failure is
// dropped: the allowance keeps the charge.
boost::asio::awaitable<void> refund_portal_day_bytes(const CloudConfig& config, std::string token,
                                                     std::uint64_t bytes);

// The columns of the owner's package listings, in the order package_json reads them.
extern const std::string_view PACKAGE_COLUMNS;
// The owner's record of a package: 18 keys, `folder` the last component of the stored path.
json::Value package_json(const pqxx::row& row);

struct StoredPackageFile {
  std::string path;
  std::int64_t size = 0;
  std::int64_t uploaded_at = 0;
};
// The manifest stored beside a completed package's files.
json::Value package_manifest_json(const PackageGrant& grant, std::int64_t completed_at, std::int32_t declared_files,
                                  std::int64_t declared_bytes, std::span<const StoredPackageFile> files);

}  // namespace quarn::hub
