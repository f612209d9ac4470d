#pragma once
// The owner's portal routes: list, create, change, duplicate and revoke. Each answers 503 on a hub
// without cloud storage before it looks at the caller. Include only from translation units that use
// Beast anyway.

#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

boost::asio::awaitable<StringResponse> list_portals(HubRequest& req);
boost::asio::awaitable<StringResponse> create_portal(HubRequest& req);
boost::asio::awaitable<StringResponse> update_portal(HubRequest& req);
boost::asio::awaitable<StringResponse> duplicate_portal(HubRequest& req);
boost::asio::awaitable<StringResponse> revoke_portal(HubRequest& req);

// "get_storage_portals", "post_storage_portals", "patch_storage_portal", "delete_storage_portal" and
// "post_storage_portal_duplicate"; none for any other registration.
std::optional<RouteHandler> portal_route_handler(std::string_view name);

}  // namespace quarn::hub
