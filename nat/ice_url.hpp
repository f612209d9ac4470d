#pragma once
// STUN and TURN server URLs (RFC 7064, RFC 7065) as the ICE agent needs them: a scheme, a host, a
// port and, for TURN, the transport to the server. The agent takes addresses, not URLs, so hosts
// are resolved here with the system resolver before the agent sees them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"

namespace quarn {

enum class IceUrlScheme : std::uint8_t { Stun, Stuns, Turn, Turns };
enum class IceUrlTransport : std::uint8_t { Udp, Tcp };

struct IceServerUrl {
  IceUrlScheme scheme = IceUrlScheme::Stun;
  std::string host;  // an IPv6 literal without its brackets
  std::uint16_t port = 0;
  IceUrlTransport transport = IceUrlTransport::Udp;
  friend bool operator==(const IceServerUrl&, const IceServerUrl&) = default;
};

// "stun:" / "stuns:" host [":" port], "turn:" / "turns:" host [":" port] ["?transport=udp|tcp"].
// Default ports 3478, and 5349 for the TLS schemes. Schemes compare without regard to ASCII case.
// The error says what is wrong with the text (it never repeats credentials: URLs carry none).
Result<IceServerUrl> parse_ice_url(std::string_view url);

// QUARN_STUN_URL trimmed when set and not blank; else the built-in public STUN server. The word
// `none` asks for no STUN server at all (no look-up, no query).
inline constexpr std::string_view STUN_URL_NONE = "none";
std::string stun_url_from_env();

// The host's addresses (numeric texts) from the system resolver, IPv4 first; an IP literal is
// given back as it is. Runs the lookup on the blocking pool.
boost::asio::awaitable<Result<std::vector<std::string>>> resolve_ice_host(std::string host);

}  // namespace quarn
