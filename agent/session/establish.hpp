#pragma once
// The one entry through which a transfer gets its connection to the peer: LAN discovery, the QUIC
// path after a room join, or the rung ladder, as the transport setting and the route policy say.
// On success the connection row goes to the diagnostics ledger's queue.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "agent/ledger/ledger.hpp"
#include "agent/session/ladder.hpp"
#include "agent/session/route_plan.hpp"
#include "core/error.hpp"
#include "nat/session_records.hpp"
#include "transport/tls_identity.hpp"

namespace quarn {

struct EstablishRequest {
  ConnectOptions options;
  std::string signal_url;
  std::string room_code;
  TlsIdentity identity;
  Role role = Role::Sender;
  std::optional<PreviousRoute> previous;  // the lost connection's route, on a reconnect
  // The peer's certificate fingerprint remembered from the first connection (any spelling that
  // parse_fingerprint takes); a reconnect to another certificate fails.
  std::optional<std::string> pinned_fingerprint;
  // Lines for the user about the way to the peer (the route chosen, each rung tried, the LAN peer
  // found, ICE's gathering), each ending in a line feed; none: nobody is told.
  LineSink notice;
};

using LanConnectFn = std::function<boost::asio::awaitable<Result<EstablishedSession>>(
    std::chrono::milliseconds limit, std::string code, TlsIdentity identity, Role role)>;

// Seams for tests; the defaults are the product's.
struct EstablishSeams {
  LadderSeams ladder;                  // also the room join and QUIC seams of the QUIC route
  InterfaceResolver resolve_interfaces;  // empty: local_ips
  LanConnectFn lan;                      // empty: lan_connect
};

// "peer fingerprint changed on reconnect (expected {expected}, got {got}) — aborting for safety"
std::string fingerprint_changed_text(std::string_view expected, std::string_view got);

// Compares the certificate the peer presented on the connection itself (never a signalled field)
// with the pinned fingerprint; none pinned always passes, no certificate presented never does.
Result<void> check_pinned_fingerprint(const std::optional<std::string>& presented,
                                      const std::optional<std::string>& pinned);

// The connection row of `session` (role, route label, flags, subflows, outcomes).
ConnectRow connect_row(const EstablishedSession& session, std::uint64_t ts, std::string net);

// With recording on, queues the session's connection row (Unix seconds now, the network tag);
// with it off, nothing.
void record_connect_row(const EstablishedSession& session);

// Makes the machine's usable interfaces the source of the network tag the ledger rows carry.
void use_machine_interfaces_for_network_tag();

inline constexpr std::string_view HUB_WENT_AWAY_TEXT =
    "the hub went away, and with it the relay this connection ran through";

// How long a relayed session's broken connection waits for its room's hub connection to end too:
// both run to the same hub, and when it dies the two ends arrive in either order.
inline constexpr std::chrono::milliseconds HUB_LOSS_GRACE{2000};

// A relayed session's failure once its room's hub connection has ended (or ends within
// HUB_LOSS_GRACE, for a connection that broke): the hub, and its relay with it, went away, which
// the failure's own words ("incomplete transfer") do not say. Its kind is kept; any other failure
// passes unchanged, at once.
boost::asio::awaitable<Error> with_hub_loss(Error error, bool relayed, std::shared_ptr<const SignalClient> room_seat);

// Runs the chosen way to a session. Dropping the call abandons the running attempt with its
// signalling connection, sockets and tasks.
boost::asio::awaitable<Result<EstablishedSession>> establish_session(EstablishRequest request,
                                                                     EstablishSeams seams = {});

}  // namespace quarn
