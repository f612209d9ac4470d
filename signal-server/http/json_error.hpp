#pragma once
// The body of the hub's JSON error reply: core's, which every server in the tree writes.

#include "core/httpd/status.hpp"

namespace quarn::hub {

// {"error":"<message>"}, compact, no line feed.
using httpd::json_error_body;

}  // namespace quarn::hub
