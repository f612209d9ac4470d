#pragma once
// Plain TCP for the TLS-over-TCP carrier: owned sockets, the dial that can bind to one local
// interface (with the egress pin shared with the UDP side), the socket options every carrier socket
// gets, and the dual-stack listening socket.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "transport/socket_address.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {

inline constexpr int TCP_BUFFER = 4 * 1024 * 1024;
inline constexpr int TCP_SMALL_SEND_BUFFER = 1024 * 1024;

// An owned TCP socket descriptor (connected or listening); closed when dropped.
class TcpSocket {
 public:
  TcpSocket() = default;
  explicit TcpSocket(int fd) : fd_(fd) {}
  TcpSocket(TcpSocket&& other) noexcept : fd_(other.release()) {}
  TcpSocket& operator=(TcpSocket&& other) noexcept;
  TcpSocket(const TcpSocket&) = delete;
  TcpSocket& operator=(const TcpSocket&) = delete;
  ~TcpSocket();

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // The bound address (for a listener: where to advertise the port).
  SocketAddress local_address() const;

 private:
  int fd_ = -1;
};

// Connects to `target`. With a local interface of the target's family the socket is pinned to the
// interface (bound to the device; a refused pin only warns, once per process with the UDP side) and
// bound to its address;
// an interface of the other family is ignored. Errors are the operating system's words.
boost::asio::awaitable<Result<TcpSocket>> connect_tcp(const SocketAddress& target,
                                                      const std::optional<LocalInterface>& local);

// How long a carrier connection may hold unacknowledged data, or stay idle with its keep-alive
// probes unanswered, before the kernel ends it. A peer whose program reads nothing for that long
// (its window shut) is ended too; the session then reconnects and resumes as after any cut. A
// paused receive sends nothing, so it never meets the limit; nor does a paced send, which writes
// only when its turn comes and leaves its connections idle (their probes answered) meanwhile.
inline constexpr std::chrono::milliseconds TCP_SILENCE_LIMIT{30'000};

// TCP_NODELAY, 4 MiB receive buffer, 4 MiB send buffer or 1 MiB when `small_send_buffer`, and the
// silence limit (TCP_USER_TIMEOUT with keep-alive probes). Refusals are ignored.
void tune_tcp_socket(int fd, bool small_send_buffer);

// What the kernel holds of a carrier socket's traffic, for the line of a stalled or timed-out
// connection: which side stopped reading shows in it ("tcp: 0 bytes unread, 4194304 unacknowledged,
// 2 window probes; last data in 31.2 s ago, out 0.1 s ago, last acknowledgement 31.2 s ago").
// Empty when the kernel tells nothing.
std::string tcp_silence_report(int fd);

// A listening socket on [::] (dual stack) with `port`, or on 0.0.0.0 when IPv6 cannot be had;
// non-blocking, backlog 1024, SO_REUSEADDR (on Linux it never lets another process take the port).
// The error is the IPv4 attempt's.
Result<TcpSocket> listen_tcp_dual_stack(std::uint16_t port);

namespace detail {
// Tests watch the send buffer every tune_tcp_socket asks for (the kernel caps what it reports).
using TuneObserver = std::function<void(int fd, int send_buffer)>;
void set_tune_observer(TuneObserver observer);
}  // namespace detail

}  // namespace quarn
