#pragma once
// The connection settings read from the environment where they are used: TURN servers, the hub's
// TCP rendezvous relay and the addresses the HTTPS path advertises. Unset or blank values give the
// defaults; nothing here writes to standard error, and the TURN secret and the credential made from
// it are never logged or stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

inline constexpr std::uint16_t RELAY_TCP_PORT = 8443;

// QUARN_RELAY_TCP (trimmed) when set, else the signalling URL's host (an IPv6 literal kept in
// brackets, user-info dropped) with port 8443.
std::string relay_tcp_from_env(std::string_view signal_url);

}  // namespace quarn
