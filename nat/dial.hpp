#pragma once
// The two dial tasks that the HTTPS dialing and the multiconnect subflows spawn, one per peer
// address or local interface: a TCP reachability probe and a pinned QUIC dial from one interface.
// The spawner takes the first success and abandons the rest.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "nat/socket_place.hpp"
#include "transport/quic_config.hpp"
#include "transport/socket_address.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

class QuicConnection;

struct DialTiming {
  std::chrono::milliseconds stagger{300};         // between the starts of consecutive addresses
  std::chrono::milliseconds tcp_connect{4'000};   // per TCP probe
  std::chrono::milliseconds quic_handshake{3'000};
};

// Probes `peer` over TCP after position × 300 ms and gives the address back when a connection
// opened (it is closed at once). Errors: "https connect {addr}: no response (timed out)" and
// "https connect {addr}: {system error}".
boost::asio::awaitable<Result<SocketAddress>> https_dial_attempt(SocketAddress peer, std::size_t position,
                                                                 DialTiming timing = {});

struct QuicDialed {
  std::string label;  // the interface's name, or its address when it has none
  std::shared_ptr<QuicConnection> conn;
};

// Dials `peer` from a client endpoint bound to `local` with the pinned configuration (server name
// "quarn"). The handshake's error text, or nothing once 3 s passed without an outcome; at the limit
// the dial's endpoint is closed, which ends the handshake under way. The endpoint's socket is
// made in `place`.
boost::asio::awaitable<Result<std::optional<QuicDialed>>> quic_dial(SocketAddress peer, LocalInterface local,
                                                                    std::shared_ptr<const QuicClientConfig> config,
                                                                    DialTiming timing = {}, SocketPlace place = {});

}  // namespace quarn
