#pragma once
// Packages received through the owner's upload portals: the record as the hub lists it, shared
// with the daemon's API, and the listing of every portal's packages since a point in time.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/json.hpp"

namespace quarn::cloud {

enum class PackageStatus { Uploading, Complete, Abandoned, Other };
// "uploading", "complete", "abandoned", "other".
std::string_view package_status_word(PackageStatus status);

struct Package {
  std::string id;
  std::string portal_token;  // `portalToken`
  std::string portal_name;   // `portalName`
  std::optional<std::string> sender_name, sender_email, package_name, message, tag;
  std::optional<std::string> path;    // none until a file has arrived
  std::optional<std::string> folder;
  PackageStatus status = PackageStatus::Other;
  std::optional<std::string> error;
  std::uint64_t files = 0, bytes = 0;
  std::uint64_t declared_files = 0, declared_bytes = 0;  // what the sender announced
  std::int64_t created_at = 0;                           // Unix seconds
  std::optional<std::int64_t> completed_at;
  friend bool operator==(const Package&, const Package&) = default;
};

// A list of package records; any record that does not match fails the whole list.
json::JsonResult<std::vector<Package>> decode_packages(const json::Value& v);

struct PackagesSince {
  std::vector<Package> packages;
  std::int64_t now = 0;  // the hub's clock, for the next poll
};
// {"packages": [...], "now": n}
json::JsonResult<PackagesSince> decode_packages_since(const json::Value& v);

// GET /portals/packages?since=<since>: every portal's packages, newest first.
boost::asio::awaitable<CloudResult<PackagesSince>> list_packages_since(const CloudClient& client, std::int64_t since);

}  // namespace quarn::cloud
