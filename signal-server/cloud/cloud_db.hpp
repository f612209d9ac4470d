#pragma once
// The cloud's connections: a lease of the hub's pool, waited for without holding a thread. The first lease
// of a process creates or upgrades the cloud tables, once, however many requests arrive together.

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/cloud/cloud_config.hpp"
#include "signal-server/cloud/cloud_error.hpp"
#include "signal-server/db/database.hpp"

namespace quarn::hub {

// Every table, index and upgrade of the cloud, in one batch that can run again on any version.
extern const std::string_view CLOUD_SCHEMA_SQL;

// A connection, or the internal error "pg pool: {cause}" or "cloud schema: {cause}". A failed batch
// leaves the tables to the next caller. The lease blocks: run statements on the blocking pool.
boost::asio::awaitable<CloudResult<ConnectionPool::Lease>> cloud_db(const CloudConfig& config);

}  // namespace quarn::hub
