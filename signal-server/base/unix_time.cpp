/*
 * Turns system clock readings into whole Unix seconds, testing for times before 1970 first because
 * a negative count would wrap when made unsigned.
 */
#include "signal-server/base/unix_time.hpp"

namespace quarn::hub {

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

}  // namespace quarn::hub
