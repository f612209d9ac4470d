#pragma once
// The hub's clock in whole Unix seconds.

#include <chrono>
#include <cstdint>

namespace quarn::hub {

// Whole seconds since 1970-01-01 UTC, the fraction dropped; 0 for a clock before 1970.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_now();

}  // namespace quarn::hub
