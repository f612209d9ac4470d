#pragma once
// The connection settings read from the environment where they are used: TURN servers, the hub's
// TCP rendezvous relay and the addresses the HTTPS path advertises. Unset or blank values give the
// defaults; nothing here writes to standard error, and the TURN secret and the credential made from
// it are never logged or stored.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nat/session_records.hpp"
#include "platform/adapters.hpp"

namespace quarn {

inline constexpr std::uint16_t RELAY_TCP_PORT = 8443;
// Lifetime of a TURN REST credential made from QUARN_TURN_SECRET.
inline constexpr std::uint64_t TURN_CREDENTIAL_SECONDS = 3600;

// One server per QUARN_TURN_URL piece, in the written order. With QUARN_TURN_SECRET (trimmed, not
// blank) the TURN REST scheme: username the expiry (now + 3600 s) in decimal, credential the padded
// standard base64 of HMAC-SHA1(secret, username); otherwise QUARN_TURN_USER and QUARN_TURN_PASS.
std::vector<TurnServer> turn_from_env();

// QUARN_RELAY_TCP (trimmed) when set, else the signalling URL's host (an IPv6 literal kept in
// brackets, user-info dropped) with the port the hub said its TCP relay listens on, or 8443 when
// it said none (0).
std::string relay_tcp_from_env(std::string_view signal_url, std::uint16_t hub_relay_port = 0);

// QUARN_ADVERTISE_IP's pieces with `port` (an IP address as a socket address, anything else with
// ":port" appended), or else the LAN addresses with `port`, or else "127.0.0.1:port"; comma-joined.
std::string advertise_ips_from_env(std::uint16_t port);
std::string advertise_ips_from_env(std::uint16_t port, const std::vector<platform::AdapterAddress>& adapters);

}  // namespace quarn
