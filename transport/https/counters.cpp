/*
 * Records failed stream dials and renders the counters as one line of text per side.
 */
#include "transport/https/counters.hpp"

#include <fmt/format.h>

namespace quarn {

void HttpsStreamCounters::dial_failed(std::string_view why) {
  ++dials_failed;
  // The mutex guards just the text; the counters are atomics and need no lock.
  std::lock_guard lock(mutex_);
  last_failure_ = std::string(why);
}

std::string HttpsStreamCounters::dialer_text() const {
  // Loaded once, so the zero test and the printed number agree; the other counters are read
  // separately and may already be further on.
  const auto n = dials.load();
  if (n == 0) return {};
  std::string out = fmt::format("https dialer: {} stream dials, {} failed", n, dials_failed.load());
  {
    std::lock_guard lock(mutex_);
    if (!last_failure_.empty()) out += fmt::format(" (last: {})", last_failure_);
  }
  return out + fmt::format(", {} from the warm pool", from_warm_pool.load());
}

std::string HttpsStreamCounters::listener_text() const {
  const auto n = accepted.load();
  if (n == 0) return {};
  return fmt::format(
      "https listener: {} accepted, {} data streams admitted; dropped: {} at the admission cap, {} failed "
      "handshakes, {} admissions timed out, {} refused preambles, {} at the live cap",
      n, data_admitted.load(), over_admissions.load(), handshakes_failed.load(), admissions_timed_out.load(),
      preambles_refused.load(), over_live_cap.load());
}

}  // namespace quarn
