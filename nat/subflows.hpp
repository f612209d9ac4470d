#pragma once
// The extra subflows a QUIC path grows once its connection stands on a direct ICE pair: plain UDP
// QUIC connections straight between the two machines, outside the ICE link, added to the session's
// bond as they come. The sender dials, the receiver accepts on the port it advertised. Two modes:
// the direct-UDP upgrade (one subflow from the default route) and multiconnect (one per local
// interface). Nothing here fails the session: a subflow that does not come is simply not added.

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
#include "nat/socket_place.hpp"
#include "platform/ip_address.hpp"
#include "transport/bonded_quic_conn.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/socket_address.hpp"
#include "transport/cipher.hpp"
#include "transport/tls_identity.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

inline constexpr std::string_view UPGRADE_SUBFLOW_LABEL = "direct-upgrade";
inline constexpr std::string_view UPGRADE_BONDED_LINE = "[direct-upgrade] bonded a real-UDP subflow\n";
inline constexpr std::string_view UPGRADE_ACCEPTED_LINE = "[direct-upgrade] accepted a real-UDP subflow\n";

// The lines of this file go through `report`; they are dropped when it is empty. The direct-upgrade
// lines are details of the path's workings: the user asked for nothing, so only a verbose run shows them.
using ReportLine = LineSink;

struct ExtraDialInput {
  std::shared_ptr<BondedQuicConn> bond;
  std::shared_ptr<QuicConnection> main;
  SocketAddress target;                      // the peer's ICE address with its advertised port
  std::optional<IpAddress> primary_local;    // our address on the ICE pair
  std::vector<LocalInterface> interfaces;    // multiconnect: the entries of local_ips, in order
  std::uint8_t mc_paths = 0;
  bool upgrade = false;
  TlsIdentity identity;
  std::string peer_fingerprint;
  CryptoProvider crypto = build_crypto_provider(CipherPolicy{});  // the session's suites
  std::chrono::milliseconds limit{3000};     // per dial
  SocketPlace place;
  ReportLine report;
  std::function<void()> done;  // runs when the task ends (tests)
};

struct ExtraAcceptInput {
  std::shared_ptr<QuicEndpoint> endpoint;  // on the advertised port, with the pinned server configuration
  std::shared_ptr<BondedQuicConn> bond;
  std::shared_ptr<QuicConnection> main;
  std::uint8_t expected = 0;  // the peer's advertised extra paths
  bool upgrade = false;
  std::chrono::milliseconds limit{3000};  // the whole accept phase
  ReportLine report;
  std::function<void()> done;  // runs when the task ends (tests)
};

// The interface entries a multiconnect dialer dials: those of the target's family, the one holding
// the primary subflow's address left out, at most `mc_paths`.
std::vector<LocalInterface> pick_extra_interfaces(const std::vector<LocalInterface>& entries, const SocketAddress& target,
                                                  const std::optional<IpAddress>& primary_local, std::uint8_t mc_paths);

// The sender's task: dials, adds each subflow as it succeeds and logs what it added. Stops as soon
// as the main connection closes.
boost::asio::awaitable<void> dial_extra_subflows(ExtraDialInput input);

// The receiver's task: accepts up to `expected` subflows within the limit, then adds them together
// and logs the count. Stops, adding nothing, as soon as the main connection closes.
boost::asio::awaitable<void> accept_extra_subflows(ExtraAcceptInput input);

// A non-blocking dual-stack UDP socket on [::]:port, or on 0.0.0.0:port where that fails; the
// system error of the last attempt otherwise.
Result<UdpSocket> bind_subflow_socket(std::uint16_t port);

}  // namespace quarn
