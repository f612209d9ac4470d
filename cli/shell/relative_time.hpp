#pragma once
// How far a Unix time lies from now, in the largest whole unit up to days: "5m ago", "3d from now".

#include <cstdint>
#include <string>

namespace quarn::cli {

// "—" for 0 and earlier (no time recorded); otherwise against the wall clock.
std::string format_relative_time(std::int64_t unix_secs);
// The same against `now` (Unix seconds), for callers that hold their own clock.
std::string format_relative_time(std::int64_t unix_secs, std::int64_t now);

}  // namespace quarn::cli
