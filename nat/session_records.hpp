#pragma once
// The records that pass between the callers of session establishment, the connection paths and the
// route ladder: the options a transfer hands in, the route a reconnect replaces, the rungs and their
// plan, the TURN servers, and the established session every successful path returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/settings/security_profile.hpp"
#include "nat/connect_settings.hpp"
#include "platform/ip_address.hpp"
#include "signal/message.hpp"
#include "signal/stats.hpp"
#include "transport/cipher.hpp"
#include "transport/data_conn.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

class SignalClient;

// The user's transport setting (0 auto "Auto (UDP, then HTTPS)", 1 QUIC over UDP, 2 HTTPS over TCP),
// read from its word by parse_transport_kind.
using TransportSetting = TransportKind;

// A TURN server with the credentials to use on it.
using TurnServer = TurnServerEntry;

struct ConnectOptions {
  // Bounds the wait for the peer (20 s when absent) or, in LAN mode, discovery (30 s when absent).
  std::optional<std::chrono::milliseconds> signal_timeout;
  // Addresses naming the interfaces a multiconnect transfer bonds; may be empty.
  std::vector<IpAddress> interfaces;
  std::vector<TurnServer> turn_servers;
  bool force_relay = false;   // "Relay only": the hub's WebSocket relay, no hole punching
  bool no_fallback = false;   // "Direct only": never a relay
  bool multiconnect = false;  // bond several interfaces
  bool force_turn = false;    // "TURN relay only": relay candidates only
  bool no_turn = false;       // TURN is never used, not even the servers the hub grants
  bool lan = false;           // local network, no hub
  bool mobile = false;        // announced to the peer
  TransportSetting transport = TransportSetting::Auto;
  // The suites this transfer offers and accepts on every connection it makes to the peer.
  CipherPolicy cipher;
  // This transfer's level and switch: the paranoid level keeps it off relays, and either asks the
  // peer to compare the code.
  SecurityOptions security;
};

// What carries an established session: QUIC or TLS over TCP.
enum class RouteTransport : std::uint8_t { Quic, Https };

// The connection a reconnect replaces.
struct PreviousRoute {
  RouteTransport transport = RouteTransport::Quic;
  bool relayed = false;
  friend bool operator==(const PreviousRoute&, const PreviousRoute&) = default;
};

enum class Rung : std::uint8_t { Ice = 0, Https = 1, HttpsRelay = 2, Relay = 3 };

// "ice", "https", "https-relay", "relay": phase announcements, outcomes and the ledger.
std::string_view rung_name(Rung rung);
// "UDP/ICE", "HTTPS direct", "the HTTPS rendezvous relay", "the WS relay": messages to the user.
std::string_view rung_human_name(Rung rung);
// The wire name back; none for any other text.
std::optional<Rung> rung_from_name(std::string_view name);

// The rung a reconnect tries first: where the lost connection ran. A relayed QUIC route gives
// Relay even when the relay was TURN.
std::optional<Rung> first_rung_hint(const std::optional<PreviousRoute>& previous);

struct RungPlan {
  std::vector<Rung> rungs;
  std::string label;                        // "auto" or "https"
  std::vector<LocalInterface> interfaces;   // multiconnect interfaces for HTTPS bonding
  std::optional<std::chrono::milliseconds> https_rung_limit;
  // The security profile keeps relays out: a plan that runs out of rungs it tried says so.
  bool direct_only = false;
};

// Whether the direct path runs over IPv6: the session's one-byte value.
enum class PathIpv6 : std::uint8_t {
  No = 0,    // IPv4 or an IPv4-mapped peer address
  Yes = 1,   // a native IPv6 peer address
  None = 2,  // relayed, or no peer address
};

// Yes/No from the peer's address; None for a relayed path or when there is no address.
PathIpv6 path_ipv6(bool relayed, const std::optional<IpAddress>& peer);

struct EstablishedSession {
  std::string peer_fingerprint;  // 64 lowercase hex characters
  std::string sas;               // the eight-digit security code
  std::vector<RungOutcome> rungs;  // at most 8, in the order tried
  std::optional<std::string> identity;  // the peer's verified identity key, when it bound one
  std::shared_ptr<const DataConn> conn;
  // The room's signalling connection of the rung that connected, kept while the session lives:
  // the seat it holds refuses anyone else who joins with the code until the transfer ends.
  std::shared_ptr<const SignalClient> room_seat;
  // Set by the signalling pumps once the hub says its relay throttles this session.
  std::shared_ptr<std::atomic<bool>> relay_limited = std::make_shared<std::atomic<bool>>(false);
  Role role = Role::Sender;
  bool relayed = false;
  bool multiconnect = false;
  bool peer_require_verify = false;
  bool peer_mobile = false;
  bool turn = false;
  RouteTransport transport = RouteTransport::Quic;
  PathIpv6 ipv6 = PathIpv6::None;
};

}  // namespace quarn
