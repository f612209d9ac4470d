#pragma once
// The cloud part of erasing one user: every stored object under the user's storage root, then the
// user's rows of the cloud tables.
#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "signal-server/cloud/cloud_config.hpp"

namespace quarn::hub {

struct CloudPurge {
  std::uint64_t objects = 0;  // deleted from the store
  std::uint64_t rows = 0;     // deleted from the tables
};

// Lists the objects below storage_root(sub) + "/" (so a longer subject's objects stay), deletes them
// one by one, then the eight tables, package files before their packages. Stops at the first
// failure with "list: {cause}", "delete {key}: {cause}", the connection's error or the statement's
// text; what was deleted before stays deleted, and no table is touched after a failed delete.
boost::asio::awaitable<Result<CloudPurge>> purge_user_cloud(const CloudConfig& config, std::string sub);

}  // namespace quarn::hub
