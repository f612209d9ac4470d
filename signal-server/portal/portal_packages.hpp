#pragma once
// The owner's view of received packages: the packages of one portal, the feed across all of the
// owner's portals that clients poll with a time cursor, and the deletion of a package's record.
// None of them checks the plan: an owner who lost cloud storage still sees what was sent. Include
// only from translation units that use Beast anyway.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

inline constexpr std::size_t PACKAGE_LISTING_LIMIT = 500;
// The feed's cursor goes back this far, so a package committed up to this long after the poll
// stamped it is still reported by the next poll; clients merge the repeats by id.
inline constexpr std::int64_t PACKAGE_FEED_OVERLAP_SECS = 60;

boost::asio::awaitable<StringResponse> list_portal_packages(HubRequest& req);
// The feed's query (`since`), read before the guard.
Result<std::optional<std::int64_t>> read_feed_query(std::string_view raw);
boost::asio::awaitable<StringResponse> package_feed(HubRequest& req, std::optional<std::int64_t> since);
boost::asio::awaitable<StringResponse> delete_package(HubRequest& req);

// The family's route rows.
std::span<const Route> portal_packages_routes();

}  // namespace quarn::hub
