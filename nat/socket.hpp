#pragma once
// Datagram links under the QUIC path and the socket that puts QUIC on them. A link moves whole
// datagrams to and from the peer (an ICE connection, or the hub's signalling relay); `PacketSocket`
// shows the link to QUIC as an ordinary datagram socket with two fixed addresses, and two pump tasks
// move datagrams between the socket's queues and the link.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "transport/io_error.hpp"
#include "transport/quic_config.hpp"
#include "transport/socket_address.hpp"

namespace quarn {

class QuicEndpoint;

using PacketDatagram = std::vector<std::uint8_t>;

// A point-to-point datagram link. Both pump tasks of one socket share it, so a recv and a send may
// run at the same time. A recv must give up cleanly when its wait is cancelled (the socket's owner
// went away): the datagram it was waiting for stays queued.
class PacketLink {
 public:
  virtual ~PacketLink() = default;
  // The next datagram, copied into `buffer` (cut to its length); its byte count.
  virtual boost::asio::awaitable<IoResult<std::size_t>> recv(std::span<std::uint8_t> buffer) = 0;
  // One datagram handed to the link; its length.
  virtual boost::asio::awaitable<IoResult<std::size_t>> send(std::span<const std::uint8_t> datagram) = 0;

  // The datagrams the link already holds, appended to `out` in order without waiting; false when it
  // holds none (then recv waits for the next one, and reports the link's end). A link with a queue of
  // its own hands a burst over in one go instead of one wait and one copy per datagram.
  virtual bool take_received(std::vector<PacketDatagram>& out);
  // Hands `batch` over in order (the link may move the datagrams out); an error when a send failed,
  // and the rest is not sent. One send after another unless the link hands a batch over at once.
  virtual boost::asio::awaitable<IoResult<void>> send_many(std::span<PacketDatagram> batch);
  // The size of the QUIC packets to send on the link when it carries datagrams of any size whole
  // (it is no network path, so nothing is gained by probing it); 0 for a link with a path MTU of its
  // own, where QUIC keeps its defaults.
  virtual std::uint16_t whole_packet_size() const { return 0; }
};

inline constexpr std::string_view PACKET_SOCKET_LOCAL = "127.0.0.1:0";
// In the benchmarking range and on the discard port: never a real peer.
inline constexpr std::string_view PACKET_SOCKET_REMOTE = "198.18.0.1:9";
inline constexpr std::size_t PACKET_RECV_BUFFER = 0x10000;
inline constexpr std::string_view LINK_CLOSED_TEXT = "link closed";
// How long the send pump of a socket that went away goes on handing its queued datagrams to the
// link (the last packets of a connection: a refusal, the CONNECTION_CLOSE) before it is stopped.
inline constexpr std::chrono::milliseconds LINK_SEND_DRAIN{1000};

namespace detail {
struct PacketShared;
}

class PacketSocket {
 public:
  // Starts the send and receive pumps on `ex`.
  static std::shared_ptr<PacketSocket> create(boost::asio::any_io_executor ex, std::shared_ptr<PacketLink> link);
  // Stops the receive pump; the send pump hands over what is queued and ends, or is stopped after
  // LINK_SEND_DRAIN. The link-closed watch is not raised.
  ~PacketSocket();
  PacketSocket(const PacketSocket&) = delete;
  PacketSocket& operator=(const PacketSocket&) = delete;

  SocketAddress local_address() const { return local_; }
  SocketAddress remote_address() const { return remote_; }
  // "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)"
  std::string debug_text() const;

  // Queues one datagram for the link whatever its destination; never waits. Fails with kind broken
  // pipe and "link closed" once the send pump has ended.
  IoResult<void> try_send(std::span<const std::uint8_t> datagram);

  // One queued datagram copied into `buffer` (cut to its length): its byte count, or nothing when
  // none is queued. Fails with kind broken pipe and "link closed" once the receive pump has ended
  // and the queue is drained. Every datagram comes from remote_address().
  IoResult<std::optional<std::size_t>> poll_recv(std::span<std::uint8_t> buffer);
  // Calls `ready` once (posted to the socket's executor) when a datagram is queued or the queue
  // has closed: with `true` when nothing more can come (closed and drained) or when
  // cancel_readable_wait took the wait back.
  void on_readable(std::move_only_function<void(bool ended)> ready);
  void cancel_readable_wait();

  // The link-closed watch: raised when the receive pump ends while the socket still exists.
  bool link_closed() const;
  // Completes once the watch is raised (at once when it already is).
  boost::asio::awaitable<void> wait_link_closed() const;

  PacketSocket(boost::asio::any_io_executor ex, std::shared_ptr<detail::PacketShared> shared);

 private:
  boost::asio::any_io_executor ex_;
  std::shared_ptr<detail::PacketShared> shared_;
  SocketAddress local_;
  SocketAddress remote_;
};

// Datagrams reach the link only when a send pump has run: a process that ends at once after a
// connection's last packets were queued would take them with it. Blocks the calling thread (never a
// task thread: the pumps run there) until every datagram the packet sockets of this process queued
// has been handed to its link or dropped, for `limit` at most; true when none is left.
bool wait_link_sends(std::chrono::milliseconds limit);

class DatagramSocket;
// The QUIC implementation's view of `socket`: every source is the remote address, one segment per
// send, always writable. close() lets go of the socket.
std::unique_ptr<DatagramSocket> packet_datagram_socket(boost::asio::any_io_executor ex,
                                                       std::shared_ptr<PacketSocket> socket);

// A QUIC endpoint whose datagram socket is `socket` (one datagram per send and per receive, always
// writable); it accepts connections when given a server configuration. Dial it towards
// socket->remote_address().
std::shared_ptr<QuicEndpoint> packet_endpoint(boost::asio::any_io_executor ex, std::shared_ptr<PacketSocket> socket,
                                              std::shared_ptr<const QuicServerConfig> server = nullptr);

}  // namespace quarn
