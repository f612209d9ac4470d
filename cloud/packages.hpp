#pragma once
// Packages received through the owner's upload portals: the listing of every portal's packages
// since a point in time, one portal's packages, and forgetting a package's record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/client.hpp"
#include "cloud/error.hpp"
#include "core/json.hpp"
#include "signal/records/package.hpp"

namespace quarn::cloud {

// The package records and their listings, as signal/records reads them.
using records::Package;
using records::PackageStatus;
using records::PackagesSince;
using records::decode_packages;
using records::decode_packages_since;
using records::package_status_word;

// GET /portals/packages?since=<since>: every portal's packages, newest first.
boost::asio::awaitable<CloudResult<PackagesSince>> list_packages_since(const CloudClient& client, std::int64_t since);

// GET /portals/<token>/packages.
boost::asio::awaitable<CloudResult<std::vector<Package>>> list_portal_packages(const CloudClient& client,
                                                                             std::string token);

// DELETE /portals/packages/<id>: the record alone; the package's files stay where they are.
boost::asio::awaitable<CloudResult<void>> delete_package_record(const CloudClient& client, std::string id);

// Whether `path` may be deleted with everything in it as one package's own folder: not when it is
// empty once its slashes at both ends are gone, holds an empty, "." or ".." segment, or equals or
// lies above one of `kept` (the listed portals' destinations and the other listed packages'
// folders). A package folder is its portal's destination plus one segment, so it stays deletable
// after the destination changed.
bool package_folder_deletable(std::string_view path, std::span<const std::string> kept);

// Deletes a package with its files: with no `path` (or an empty one) only the record goes. When
// the package holds `files`, its folder is listed first: a folder that is missing (404) or empty
// keeps the package, and the folder comes back, so that files it may have elsewhere are not
// orphaned; any other listing failure ends with that error. Then the folder is deleted with
// everything in it, and once that succeeded the record. None when the package is gone.
// The caller checks `path` with package_folder_deletable first.
boost::asio::awaitable<CloudResult<std::optional<std::string>>> delete_package_with_files(
    const CloudClient& client, std::string id, std::uint64_t files, std::optional<std::string> path);

}  // namespace quarn::cloud
