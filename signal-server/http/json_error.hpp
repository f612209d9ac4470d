#pragma once
// The body of the hub's JSON error reply.

#include <string>
#include <string_view>

namespace quarn::hub {

// {"error":"<message>"}, compact, no line feed.
std::string json_error_body(std::string_view message);

}  // namespace quarn::hub
