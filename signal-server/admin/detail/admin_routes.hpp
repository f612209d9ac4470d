#pragma once
// The handlers of the admin routes and of /geo, by their registration names. Include only from
// translation units that use Beast anyway.

#include <optional>
#include <span>
#include <string_view>

#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// The family's route rows.
std::span<const Route> admin_routes();

// Shared by the two handler files.
namespace admin_detail {

// The request's first `Authorization` line: joining repeated lines would splice two tokens.
std::optional<std::string> authorization_of(const HttpExchange& ex);
// 401 "admin: unauthorized" unless the request carries the admin token.
std::optional<StringResponse> admin_gate(const HubRequest& req);

boost::asio::awaitable<void> get_admin_usage(HubRequest& req);
boost::asio::awaitable<void> get_admin_users(HubRequest& req);
boost::asio::awaitable<void> get_admin_stats(HubRequest& req);
boost::asio::awaitable<void> get_admin_sessions(HubRequest& req);
boost::asio::awaitable<void> get_admin_healthz(HubRequest& req);
boost::asio::awaitable<void> get_geo(HubRequest& req);

}  // namespace admin_detail

}  // namespace quarn::hub
