#pragma once
// The QUIC route's connect over signalling: commit, then reveal, the checks of the peer's reveal,
// trickled ICE candidates and ICE connectivity; when ICE finds no path, the signalling relay. The
// only code that speaks the route's offer/answer protocol: the caller sends no message of it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "core/line_sink.hpp"
#include "nat/ice_agent.hpp"
#include "nat/relay.hpp"
#include "nat/session_records.hpp"
#include "signal/client.hpp"

namespace quarn {

struct IceConnectInput {
  std::chrono::milliseconds connect_timeout{20000};  // the ICE connectivity attempt
  std::shared_ptr<SignalClient> client;  // joined; gives the room code and our role
  std::string local_fingerprint;
  std::string stun_url;
  std::vector<TurnServer> turn_servers;
  PhaseContext phase;
  std::uint16_t mc_udp_port = 0;
  bool force_relay = false;
  bool relay_fallback = true;
  bool force_turn = false;
  bool require_verify = false;
  bool mobile = false;
  // No relay on either end: the peer's relayed candidates are dropped too, since a pair with one
  // runs through the peer's TURN server.
  bool direct_only = false;
  std::uint8_t mc_paths = 0;
};

// Seams for tests; the defaults are the production values.
struct IceConnectSeams {
  std::chrono::milliseconds tick{1000};  // between repeats of our commitment
  int commit_ticks = 15;                 // ticks before the commitment wait gives up
  std::chrono::milliseconds reveal_timeout{15000};
  RelayHandshakeTiming relay_only{};
  // Runs first on the ICE agent's thread (tests move it into a network namespace).
  std::function<std::string()> agent_thread_setup;
  // Receives the set-up's lines for the user; they are dropped when empty.
  LineSink report;
};

// The ICE agent's servers: the STUN server (none when its host does not resolve, as on a network
// without a name server) and each TURN server whose URL parsed and resolved.
struct IceServerPlan {
  std::optional<std::pair<std::string, std::uint16_t>> stun;
  std::vector<IceRelayServer> relays;
};

// "ice stun url: {}" when the STUN URL is bad; a STUN host that does not resolve is left out with
// "[ice] STUN server {} unavailable ({}); gathering without it\n" reported as a hint (it explains a
// run that then fails; one that connects anyway needs no word of it), so host and relay
// candidates still work offline; a bad TURN URL is skipped with "[turn] ignoring bad TURN url {}: {}\n".
boost::asio::awaitable<Result<IceServerPlan>> build_ice_servers(std::string stun_url, std::vector<TurnServer> turn,
                                                                LineSink report);

// QUARN_ICE_DISCONNECTED_MS (5 s) and QUARN_ICE_FAILED_MS (13 s) as the agent takes them: none
// leaves the agent's own behaviour.
struct IceTimeouts {
  std::optional<std::chrono::milliseconds> disconnected;
  std::optional<std::chrono::milliseconds> failed;
};
IceTimeouts ice_timeouts_from_env();

inline constexpr std::string_view NO_HOST_CANDIDATES_HINT =
    " (no local HOST candidates: interface enumeration returned none, so even a same-LAN peer had nothing to pair "
    "with)";
inline constexpr std::string_view RELAY_FALLBACK_DISABLED_TEXT = "ICE connectivity failed and relay fallback is disabled";

boost::asio::awaitable<Result<IceConnectResult>> ice_connect(boost::asio::any_io_executor ex, IceConnectInput input,
                                                             IceConnectSeams seams = {});

}  // namespace quarn
