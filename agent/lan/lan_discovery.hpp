#pragma once
// LAN mode: the two peers of a transfer on one IPv4 network meet without the hub. The receiver holds
// a QUIC socket open and multicasts beacons naming it; the sender hears one, answers with beacons of
// its own and dials the advertised addresses; the receiver accepts that one connection. The room
// code is the only secret: it keys every beacon and enters the security code, so codes too easy to
// guess are refused before any socket is opened.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "nat/session_records.hpp"
#include "platform/ip_address.hpp"
#include "platform/lan_addresses.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

inline constexpr std::size_t LAN_CODE_MIN_CHARS = 26;
inline constexpr double LAN_CODE_MIN_BITS = 60.0;
inline constexpr std::string_view LAN_WEAK_CODE_TEXT =
    "LAN code is too weak — use a generated code or a 12-word phrase (it is the only secret protecting a LAN "
    "transfer)";
inline constexpr std::string_view LAN_NO_INTERFACE_TEXT = "no reachable LAN IPv4 interface for --lan discovery";

// Characters (Unicode scalar values; a byte that is not UTF-8 counts as one) times the entropy of
// their frequencies, in bits.
double lan_code_strength_bits(std::string_view code);
// Fails with LAN_WEAK_CODE_TEXT for fewer than 26 characters or under 60 bits.
Result<void> check_lan_code(std::string_view code);

// The first IPv4 address of `lan_addrs`, else the first reachable, physical IPv4 interface; fails
// with LAN_NO_INTERFACE_TEXT.
Result<IpAddress> choose_lan_interface(const std::vector<IpAddress>& lan_addrs,
                                       const std::vector<NetInterface>& interfaces);

// The receiver's advertised list, "a.b.c.d:port,...": the IPv4 entries of `env_value`
// (QUARN_LAN_ADVERTISE, comma-separated, each trimmed) when it is not blank, else the IPv4 entries
// of `machine`; the LAN interface alone when neither gives any. Entries stop before the list would
// pass the beacon's 255 bytes.
std::string lan_advertised_list(std::optional<std::string_view> env_value, const std::vector<IpAddress>& machine,
                                const IpAddress& lan_interface, std::uint16_t port);

// Finds the peer on the LAN and connects over direct QUIC. `limit` bounds discovery (no peer in that
// time fails with kind NotFound); each dial is bounded by 5 s and the receiver's accept by 15 s. The session's code is the 8-digit LAN code over
// the connection's exported keying material; its route label is "quic-direct" ("-v6" over native
// IPv6). Errors are texts for the user (time-outs, version mismatch, socket and handshake failures);
// the steps (listening, the peer found, each dial) are lines for `notice`, each ending in a line
// feed (none: nobody is told). Dropping the call closes every socket it opened.
boost::asio::awaitable<Result<EstablishedSession>> lan_connect(
    std::chrono::milliseconds limit, std::string room_code, TlsIdentity identity, Role role, CipherPolicy cipher = {},
    std::function<void(const std::string&)> notice = {});

// The address of the download page named by the version-mismatch text.
std::string_view lan_download_page();

}  // namespace quarn
