#pragma once
// The QUIC path: from two peers in a signalling room to one pinned QUIC connection whose security
// code can be checked. ICE connect finds the link (direct, TURN or the signalling relay), QUIC runs
// over it through a PacketSocket, and on a direct pair the connection may become a bond that later
// gains plain-UDP subflows (the direct-UDP upgrade, or one per interface with multiconnect). The
// receiver listens, the sender dials.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "nat/connect.hpp"
#include "nat/session_records.hpp"
#include "nat/socket_place.hpp"
#include "nat/subflows.hpp"
#include "signal/client.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

inline constexpr std::string_view PEER_NEVER_DIALED_TEXT =
    "quic: timed out waiting for the peer to dial (it may have failed its own connect)";
inline constexpr std::string_view NO_INCOMING_TEXT = "quic: no incoming";
inline constexpr std::string_view NO_COMMITTED_SAS_TEXT = "internal: QUIC connect produced no committed SAS";
inline constexpr std::string_view LINK_CLOSED_REASON = "link closed";

struct QuicPathInput {
  std::shared_ptr<SignalClient> client;  // joined; the room code and our role (sender dials)
  ConnectOptions options;                // force_relay, no_fallback, multiconnect, force_turn, mobile,
                                         // interfaces, TURN servers
  PhaseContext phase;
  TlsIdentity identity;
};

// The waits of the path; tests shorten them.
struct QuicPathTiming {
  std::chrono::milliseconds ice_connect{20000};
  std::chrono::milliseconds listener_wait{30000};      // for the peer's connection
  std::chrono::milliseconds subflow_limit{3000};       // each extra dial, the whole extra accept
  std::chrono::milliseconds multiconnect_wait{1000};   // the multiconnect dialer holds its result back
  std::chrono::milliseconds multiconnect_step{25};
};

using IceConnectFn = std::function<boost::asio::awaitable<Result<IceConnectResult>>(
    boost::asio::any_io_executor, IceConnectInput, IceConnectSeams)>;

// Seams for tests; the defaults are the production behaviour.
struct QuicPathSeams {
  IceConnectSeams ice;  // its report also takes this path's lines
  QuicPathTiming timing;
  IceConnectFn ice_connect;  // none: the real ice_connect
  SocketPlace place;         // where the subflow sockets and interface lists are made
  std::function<void()> subflow_task_done;  // runs when the extra-subflow task ends
};

// The switches a call derives once at its start.
struct QuicPathSwitches {
  bool dialer = false;
  bool multiconnect_dialer = false;
  bool multiconnect_listener = false;
  bool upgrade_dialer = false;
  bool upgrade_listener = false;
  bool needs_subflow_socket() const { return multiconnect_listener || upgrade_listener; }
};

// `upgrade_env` is QUARN_QUIC_DIRECT_UPGRADE's value.
QuicPathSwitches quic_path_switches(Role role, const ConnectOptions& options, std::optional<std::string_view> upgrade_env);

// QUARN_QUIC_DIRECT_UPGRADE: off only for "false", "off" or "0" (trimmed, any ASCII case).
bool direct_upgrade_setting(std::optional<std::string_view> value);

// QUARN_MC_UDP_PORT: trimmed, an optional "+", decimal digits up to 65535; anything else 0.
std::uint16_t mc_udp_port_setting(std::optional<std::string_view> value);

// The hub's grant (one server per URL with its username and credential) when it has a URL;
// otherwise the caller's list. Never both.
std::vector<TurnServer> turn_servers_for(const std::optional<TurnConfig>& grant, std::vector<TurnServer> caller);

// What the call hands to ice_connect, before the subflow port is known.
IceConnectInput ice_input_for(const QuicPathInput& input, const QuicPathSwitches& switches, std::uint8_t mc_paths);

boost::asio::awaitable<Result<EstablishedSession>> connect_quic_path(boost::asio::any_io_executor ex, QuicPathInput input,
                                                                     QuicPathSeams seams = {});

}  // namespace quarn
