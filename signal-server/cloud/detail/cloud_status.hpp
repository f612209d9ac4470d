#pragma once
// The account's own view of its cloud storage: GET /storage/status (plan, allowance, stored totals
// and this month's traffic) and GET /storage/quic-info (where the QUIC upload endpoint listens).
#include <optional>
#include <string_view>

#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// "get_storage_status" and "get_storage_quic_info"; none for any other registration.
std::optional<RouteHandler> cloud_status_route_handler(std::string_view name);

}  // namespace quarn::hub
