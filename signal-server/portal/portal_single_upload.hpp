#pragma once
// A declared file of a portal package sent whole in one request body. Include only from
// translation units that use Beast anyway.

#include <optional>
#include <string_view>

#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// "put_portal_file"; none for any other registration.
std::optional<RouteHandler> portal_single_upload_route_handler(std::string_view name);

}  // namespace quarn::hub
