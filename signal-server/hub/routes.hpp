#pragma once
// Every route of the hub: the rows each family exports, in the order the table registers them.

#include <span>

#include "signal-server/http/routes.hpp"

namespace quarn::hub {

std::span<const Route> hub_routes();

}  // namespace quarn::hub
