#pragma once
// The time limits of the TLS-over-TCP carrier in one place, so tests can shorten them.

#include <chrono>

namespace quarn {

struct HttpsTimings {
  std::chrono::milliseconds admission_limit{20'000};   // TLS handshake, preamble and hand-over of one accept
  std::chrono::milliseconds relay_dial_limit{30'000};  // one dial through the hub relay, end to end
  std::chrono::milliseconds direct_dial_limit{30'000}; // one direct TCP connect and TLS handshake
  std::chrono::milliseconds park_retry{500};           // after a failed attempt to park at the relay
  std::chrono::milliseconds park_retry_max{4'000};     // the longest pause while a relay once reached is away
  std::chrono::milliseconds relay_gone_limit{30'000};  // unreachable this long, the relay counts as gone
  std::chrono::milliseconds accept_pause{50};          // after a failed accept
  std::chrono::milliseconds pool_freshness{10'000};    // a pooled connection this old is still used
};

}  // namespace quarn
