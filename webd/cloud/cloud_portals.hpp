#pragma once
// The upload-portal routes: GET /api/cloud/portals, and POST /api/cloud/portals/create, update,
// enable, delete and duplicate, each one hub request through the cloud client. What a portal
// does is the hub's; the daemon only tidies the page's values and says which portals are open.

#include <chrono>
#include <cstdint>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "signal/records/portal.hpp"

namespace quarn::webd {

struct WebRequest;

// Whole seconds since 1970 at `t`, rounded down; 0 for a clock that reads earlier.
std::uint64_t unix_now(std::chrono::system_clock::time_point t);

// Enabled, not deleted, and either without expiry or `now` strictly before it (signed: an expiry
// of 0 or less has passed).
bool portal_open(const quarn::records::Portal& portal, std::uint64_t now);

// The listing's members: "portals" (each portal's 16 members and "open") and "now".
json::Object portals_members(std::span<const quarn::records::Portal> portals, std::uint64_t now);

boost::asio::awaitable<void> api_cloud_portals(WebRequest& req);
boost::asio::awaitable<void> api_cloud_portals_create(WebRequest& req);
boost::asio::awaitable<void> api_cloud_portals_update(WebRequest& req);
boost::asio::awaitable<void> api_cloud_portals_enable(WebRequest& req);
boost::asio::awaitable<void> api_cloud_portals_delete(WebRequest& req);
boost::asio::awaitable<void> api_cloud_portals_duplicate(WebRequest& req);

}  // namespace quarn::webd
