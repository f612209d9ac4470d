#pragma once
// Small switches around a transfer session: the compression choice and its environment switch, the
// TURN server list step, the local-address filter, the transport preference word, and the room
// keeper that holds one extra signalling connection joined to a room.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/compress_plan.hpp"
#include "platform/adapters.hpp"
#include "signal/client.hpp"

namespace quarn {

struct CompressionChoice {
  Codec codec = Codec::None;
  CompressLevel level = CompressLevel::Default;
  friend bool operator==(const CompressionChoice&, const CompressionChoice&) = default;
};

// "codec[:level]", words trimmed and compared without regard to ASCII case. Never fails: an unknown
// codec gives none, an unknown or missing level the default.
CompressionChoice parse_compression(std::string_view text);
// QUARN_COMPRESS, read on every call; unset or not valid UTF-8 gives no compression.
CompressionChoice compress_from_env();
// A daemon session's choice: the environment switch when the session's codec word is empty or
// exactly "off" (after trimming), otherwise "codec:level" of the two trimmed words.
CompressionChoice session_compression(std::string_view codec_word, std::string_view level_word);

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

// Seams of the room keeper; the defaults are the production ones.
struct RoomKeeperOptions {
  std::chrono::milliseconds pause{500};
  // Waits the given time (default: a timer on the task's executor).
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;
  SignalOptions signal;
};

// Joins `code` at the hub as the receiver, discards whatever arrives until the connection ends,
// pauses and joins again, forever; every failure is swallowed. Ends only when cancelled.
boost::asio::awaitable<void> room_keeper(std::string url, std::string code, RoomKeeperOptions options = {});

}  // namespace quarn
