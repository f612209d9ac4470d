#pragma once
// The TCP rendezvous relay: two clients that send the same 32-byte key with opposite roles in a
// 38-byte "QRNR" header get their connections joined, byte for byte, in both directions. The relay
// sends nothing of its own and logs nothing.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "signal-server/http/listener.hpp"
#include "signal-server/signalling/relay_addr.hpp"

namespace quarn {
class Runtime;
}

namespace quarn::hub {

inline constexpr std::size_t RELAY_HEADER_SIZE = 38;
inline constexpr double DEFAULT_RELAY_TCP_RATE = 16777216.0;

// The relay's limits; the defaults are the served values, tests shorten them.
struct RelayOptions {
  std::chrono::milliseconds header_timeout{15000};  // for the whole header, from admission
  std::chrono::milliseconds park_timeout{60000};    // for a client waiting for its partner
  std::size_t max_keys = 4096;                      // keys with waiting clients
  std::size_t max_waiters = 32;                     // per key and role
  std::uint32_t max_per_addr = 64;                  // live connection tasks per client address
  std::size_t permits = 2048;                       // live connection tasks in all
  std::chrono::milliseconds accept_pause{50};       // after a failed accept
  unsigned max_accept_failures = 64;                // in a row; then the relay stops for good
  std::optional<double> rate;                       // bytes per second per address; none: relay_tcp_rate()
  RelayClock clock;                                 // empty: steady_clock
  // Fault injection for tests: consulted before every accept; true counts as a failed accept.
  std::function<bool()> accept_fault;
};

// QUARN_RELAY_TCP_BYTES_PER_SEC as read once per process (see parse_relay_tcp_rate).
double relay_tcp_rate();
// The value trimmed and read as a decimal number; unset, unparsable, NaN or negative give
// 16777216. 0 turns limiting off.
double parse_relay_tcp_rate(const std::optional<std::string>& value);

// Serves relay clients on the bound listener until the process ends; nobody waits for it.
void start_tcp_relay(Runtime& rt, ListenSocket listener);

}  // namespace quarn::hub
