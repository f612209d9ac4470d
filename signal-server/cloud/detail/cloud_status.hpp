#pragma once
// The account's own view of its cloud storage: GET /storage/status (plan, allowance, stored totals
// and this month's traffic) and GET /storage/quic-info (where the QUIC upload endpoint listens).
#include <optional>
#include <span>
#include <string_view>

#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// The family's route rows.
std::span<const Route> cloud_status_routes();

}  // namespace quarn::hub
