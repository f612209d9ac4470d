#pragma once
// The payload of the `limits` message the hub sends a signalling session.

#include "core/json.hpp"
#include "signal/limits.hpp"

namespace quarn::hub {

// "plan" and "maxBytes" always; the other texts and lists only when not empty (list entries as they
// are, empty ones included). The object keeps its members sorted by name.
json::Value encode_limits(Limits limits);

}  // namespace quarn::hub
