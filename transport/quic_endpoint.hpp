#pragma once
// QUIC endpoints: one datagram socket with the connections multiplexed over it by connection ID,
// driven on the process runtime. Every peer QUIC endpoint of the client programs is made here, so all
// share the UDP buffer sizes and endpoint settings (largest accepted UDP payload 9188 bytes, a fresh
// random stateless-reset key per endpoint).

#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "transport/quic_config.hpp"
#include "transport/socket_address.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

class QuicConnection;

namespace detail {
struct EndpointState;
}

class QuicEndpoint {
 public:
  explicit QuicEndpoint(std::shared_ptr<detail::EndpointState> state);
  // The socket closes once the last endpoint handle and the last of its connections are gone;
  // connection attempts nobody accepted yet are closed at once.
  ~QuicEndpoint();
  QuicEndpoint(const QuicEndpoint&) = delete;
  QuicEndpoint& operator=(const QuicEndpoint&) = delete;

  // Ends every connection of the endpoint and closes its socket; accept() then fails with kind
  // Closed (a failed handshake is ConnectionLost). For owners that must stop a server whose accept
  // loop holds a handle.
  void close();

  SocketAddress local_address() const;

  // The strand the endpoint's packets are handled on. A task that drives one of its connections
  // (a bulk writer, a reader) runs here best: its writes and the packets they become then stay on
  // one thread, with no hand-off between them.
  boost::asio::any_io_executor executor() const;

  // Dials `peer` and completes once the server has confirmed the pinned handshake (so it accepted our
  // certificate), or with its failure. Cancelling the awaiting task ends the attempt ("cancelled").
  boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> connect(
      SocketAddress peer, std::shared_ptr<const QuicClientConfig> config) const;

  // The outcome of the next incoming connection attempt, once its handshake has finished or failed
  // (a pin refusal comes out here as an error). Fails at once on an endpoint without a server
  // configuration. Cancelling the awaiting task gives up the wait and takes no connection.
  boost::asio::awaitable<Result<std::shared_ptr<QuicConnection>>> accept() const;

 private:
  std::shared_ptr<detail::EndpointState> state_;
};

// A client-only endpoint: on the record's interface (bind_udp_on_interface), or without one on a
// dual-stack IPv6 wildcard socket, falling back to an IPv4 wildcard socket where IPv6 is unavailable.
Result<std::shared_ptr<QuicEndpoint>> make_quic_endpoint(boost::asio::any_io_executor ex,
                                                         const std::optional<LocalInterface>& local = std::nullopt);

// An endpoint over a socket the caller bound; it accepts connections when given a server
// configuration. The socket is consumed (closed on failure).
Result<std::shared_ptr<QuicEndpoint>> prepare_udp_socket(boost::asio::any_io_executor ex, UdpSocket socket,
                                                         std::shared_ptr<const QuicServerConfig> server = nullptr);

// An endpoint over any datagram socket (a relayed or ICE-managed one, or a test's).
std::shared_ptr<QuicEndpoint> make_quic_endpoint_on(boost::asio::any_io_executor ex,
                                                    std::unique_ptr<DatagramSocket> socket,
                                                    std::shared_ptr<const QuicServerConfig> server = nullptr);

}  // namespace quarn
