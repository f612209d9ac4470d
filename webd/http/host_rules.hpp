#pragma once
// Which host names name this machine, and whether a request's Host and Origin headers say it was
// made by a page of this daemon (a page of another site, another port, or a name that rebinds to
// loopback must not read or change anything). Free of Beast.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace quarn::webd {

// The host of "host:port" or "[v6]:port": after a leading "[" the text up to the first "]" (the
// rest when none follows), else the text before the first ":".
std::string_view host_part(std::string_view value);

// Exactly "localhost", "127.0.0.1" or "::1", or the strict text of a loopback address (IPv4 with
// first octet 127, four decimal numbers without leading zeros; IPv6 ::1 without a zone). Letter case
// counts.
bool is_loopback_host(std::string_view host);

// Every byte a tab or 0x20-0x7E: the only header values the guard reads.
bool is_header_text(std::string_view value);

// A local peer is an IPv4 address of 127.0.0.0/8 or ::1 itself; an IPv4-mapped ::ffff:127.x.y.z
// is not local, and neither is a request of no known peer.
bool is_local_peer(const std::optional<boost::asio::ip::address>& peer);

// A local peer may use a loopback name in any letter case; every peer may use one of the allowed
// names (lower case already), matched after lower-casing.
bool host_allowed(std::string_view host, bool remote, std::span<const std::string> allowed_hosts);

// The Host and Origin headers (their first values, none when absent) of a request to the daemon
// listening on `port`. The Host must name an allowed host and the daemon's port (80 when it names
// none). An Origin, when there is one, must be "http://" with an allowed host and the daemon's port
// (80 when absent). Without an Origin the Host alone decides.
bool request_allowed(std::optional<std::string_view> host, std::optional<std::string_view> origin,
                     const std::optional<boost::asio::ip::address>& peer,
                     std::span<const std::string> allowed_hosts, std::uint16_t port);

}  // namespace quarn::webd
