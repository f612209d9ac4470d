#pragma once
// Settings words and lists the connection set-up reads: the TURN server list, the local-address
// filter and the transport preference word.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/adapters.hpp"
#include "platform/ip_address.hpp"

namespace quarn {

struct TurnServerEntry {
  std::string url;
  std::string user;
  std::string credential;
  friend bool operator==(const TurnServerEntry&, const TurnServerEntry&) = default;
};

// One step over a comma-separated URL list: the next non-blank piece (trimmed) with copies of the
// user name and credential, consuming it from `rest`; none once only blanks and commas remain.
std::optional<TurnServerEntry> next_list_item(std::string_view& rest, std::string_view user,
                                              std::string_view credential);
// Every entry of the list.
std::vector<TurnServerEntry> turn_server_list(std::string_view list, std::string_view user,
                                              std::string_view credential);

// Whether a local address stays in the advertised list: IPv4 always; IPv6 unless the first
// interface holding exactly that address (in the adapter list's order) is named in `left_out`.
bool keep_local_address(const IpAddress& address, std::span<const platform::AdapterAddress> adapters,
                        const std::set<std::string, std::less<>>& left_out);

enum class TransportKind : std::uint8_t { Auto = 0, Quic = 1, Https = 2 };

// "udp"/"quic" give QUIC, "tcp"/"https" give HTTPS (trimmed, ASCII case folded); anything else,
// the empty text included, gives automatic.
TransportKind parse_transport_kind(std::string_view text);

}  // namespace quarn
