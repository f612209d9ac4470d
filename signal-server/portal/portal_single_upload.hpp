#pragma once
// A declared file of a portal package sent whole in one request body. Include only from
// translation units that use Beast anyway.

#include <optional>
#include <span>
#include <string_view>

#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// The family's route rows.
std::span<const Route> portal_single_upload_routes();

}  // namespace quarn::hub
