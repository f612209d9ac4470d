#pragma once
// The handlers of the admin routes and of /geo, by their registration names. Include only from
// translation units that use Beast anyway.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// The family's route rows.
std::span<const Route> admin_routes();

// Shared by the two handler files.
namespace admin_detail {

// The request's first `Authorization` line: joining repeated lines would splice two tokens.
std::optional<std::string> authorization_of(const HttpExchange& ex);
// The router's check of Guard::Admin: 401 "admin: unauthorized" unless the request carries the admin
// token.
boost::asio::awaitable<Result<void>> admin_guard(HubRequest& req);
// /admin/usage's: the admin token or the usage token.
boost::asio::awaitable<Result<void>> usage_guard(HubRequest& req);
// /admin/forget's, which only the erasure token opens: 401 "admin: erasure disabled" without one,
// else "admin: unauthorized" unless the request carries it.
boost::asio::awaitable<Result<void>> forget_guard(HubRequest& req);
// The family's refusals of a guard, in plain text.
boost::asio::awaitable<void> admin_refusal(HubRequest& req, const Error& error);
// A refusal of the family: plain text, the status decided by the error's kind (and status hint).
StringResponse admin_error_reply(const Error& error);
// An optional query number, refused as "<name>: expected Unix seconds (…)" when it does not read.
Result<std::optional<std::int64_t>> query_unix_seconds(const std::optional<std::string>& text, std::string_view name);
// The history's `limit`, refused as "limit: expected a number of rows (…)".
Result<std::optional<std::uint32_t>> query_row_limit(const std::optional<std::string>& text);

boost::asio::awaitable<void> get_admin_usage(HubRequest& req);
boost::asio::awaitable<void> get_admin_users(HubRequest& req);
boost::asio::awaitable<void> get_admin_stats(HubRequest& req);
boost::asio::awaitable<void> get_admin_sessions(HubRequest& req);
boost::asio::awaitable<void> get_admin_healthz(HubRequest& req);
boost::asio::awaitable<void> get_geo(HubRequest& req);

}  // namespace admin_detail

}  // namespace quarn::hub
