#pragma once
// `quarn interfaces`, `quarn egress-check` and `quarn speed-check`: whether several local links
// really reach different networks before a transfer bonds them. The probes speak plain HTTP on
// port 80 from a socket bound (and pinned) to each source address.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/grammar/command_line.hpp"
#include "core/error.hpp"
#include "platform/lan_addresses.hpp"
#include "transport/udp_socket.hpp"

namespace quarn::cli {

inline constexpr std::uint16_t PROBE_PORT = 80;
inline constexpr std::size_t SPEED_PROBE_BUFFER = 65536;
inline constexpr std::size_t ECHO_RESPONSE_LIMIT = 1 << 20;  // an echo answer is one address

// The time limits of the probes; tests shorten them.
struct ProbeLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds echo_read{10'000};   // the whole echo answer, from the end of the send
  std::chrono::milliseconds speed_read{20'000};  // each read of a download
};

// The header and one row per entry, in the list's order.
std::string interfaces_listing(const std::vector<NetInterface>& entries);

// "{address} [{name}]", "?" for a missing name.
std::string probe_label(const LocalInterface& target);

// The public address in an echo answer (made terminal-safe), or "empty response body".
Result<std::string> echo_body_address(std::string_view response);

// The verdict line after the egress probes: none with fewer than two targets.
std::optional<std::string> egress_verdict(std::size_t targets, std::size_t distinct, std::string_view host);

// What one download probe gave.
struct SpeedProbe {
  std::optional<Error> error;
  std::uint64_t bytes = 0;
  double secs = 0;
};
// Its output line and the rate it carried (Mbit/s), when it carried one.
std::string speed_probe_line(const std::string& label, const SpeedProbe& probe, std::optional<double>* rate = nullptr);

// Counts the body bytes of a download: everything after the first "\r\n\r\n", however the chunks
// split it. Keeps no data.
class BodyCounter {
 public:
  // The body bytes in this chunk.
  std::size_t feed(std::string_view chunk);

 private:
  int matched_ = 0;  // characters of "\r\n\r\n" seen at the end of the head so far
  bool in_body_ = false;
};

Result<void> run_interfaces_command();
boost::asio::awaitable<Result<void>> run_egress_check(EgressCheck options, ProbeLimits limits = {});
boost::asio::awaitable<Result<void>> run_speed_check(SpeedCheck options, ProbeLimits limits = {});

}  // namespace quarn::cli
