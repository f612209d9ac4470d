#pragma once
// Packages received through the owner's upload portals: the listing of every portal's packages
// since a point in time, one portal's packages, and forgetting a package's record.

#include <cstdint>
#include <optional>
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

}  // namespace quarn::cloud
