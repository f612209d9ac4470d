#pragma once
// The owner's portal routes: list, create, change, duplicate and revoke. Each answers 503 on a hub
// without cloud storage before it looks at the caller. Include only from translation units that use
// Beast anyway.

#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "signal-server/http/detail/http.hpp"
#include "signal-server/http/detail/route_table.hpp"
#include "signal-server/portal/portal_settings.hpp"

namespace quarn::hub {

boost::asio::awaitable<StringResponse> list_portals(HubRequest& req);
boost::asio::awaitable<StringResponse> create_portal(HubRequest& req, PortalReq body);
boost::asio::awaitable<StringResponse> update_portal(HubRequest& req, PortalPatch body);
boost::asio::awaitable<StringResponse> duplicate_portal(HubRequest& req);
boost::asio::awaitable<StringResponse> revoke_portal(HubRequest& req);

// The family's route rows.
std::span<const Route> portal_routes();

}  // namespace quarn::hub
