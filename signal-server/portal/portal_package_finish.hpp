#pragma once
// The uploader's endings of a portal package: one multipart upload given up, the package given up
// with everything still in flight, and the package completed with its manifest. Include only from
// translation units that use Beast anyway.

#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "core/json.hpp"
#include "signal-server/http/detail/route_table.hpp"

namespace quarn::hub {

// The error text a package keeps when its manifest could not be stored: "manifest not written (507
// Insufficient Storage)", "<unknown status code>" for a code without a standard phrase.
std::string manifest_error_text(unsigned status);

// The manifest's stored form: two-space indentation, ": " after keys, members in the order the
// value holds them, no final line feed.
std::string manifest_text(const json::Value& manifest);

// The family's route rows.
std::span<const Route> portal_finish_routes();

}  // namespace quarn::hub
