#include "signal-server/signalling/limits_record.hpp"

namespace quarn::hub {

// The client library writes the same record for its own tests and tools; one writer keeps both
// sides in step.
json::Value encode_limits(Limits limits) { return to_value(limits); }

}  // namespace quarn::hub
