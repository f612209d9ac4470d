#pragma once
// UDP sockets for QUIC: binding on one local interface (with the egress pin), the buffer sizes every
// QUIC socket gets, and the datagram socket abstraction the QUIC endpoint sends and receives through
// (a plain UDP socket here; a relayed or ICE-managed socket elsewhere can stand in for it).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/any_io_executor.hpp>

#include "core/error.hpp"
#include "transport/socket_address.hpp"

namespace quarn {

// One local network interface as the connection set-up lists them.
struct LocalInterface {
  std::optional<std::uint32_t> index;  // all traffic of the socket leaves through this interface
  std::optional<std::string> label;    // the interface's name, for messages only
  SocketAddress address;               // the local address to bind (its port is ignored: always 0)
};

inline constexpr int UDP_RECV_BUFFER = 16 * 1024 * 1024;
inline constexpr int UDP_DEFAULT_SEND_BUFFER = 16 * 1024 * 1024;

// An owned socket descriptor; closed when dropped.
class UdpSocket {
 public:
  UdpSocket() = default;
  explicit UdpSocket(int fd) : fd_(fd) {}
  UdpSocket(UdpSocket&& other) noexcept : fd_(other.release()) {}
  UdpSocket& operator=(UdpSocket&& other) noexcept;
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;
  ~UdpSocket();

  int fd() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A UDP socket of the address's family (close-on-exec, non-blocking), pinned to the record's
// interface when it names one, bound to the record's address with port 0. Errors carry the OS text.
Result<UdpSocket> bind_udp_on_interface(const LocalInterface& local);

// Pins a socket's outgoing unicast traffic to an interface (IP_UNICAST_IF / IPV6_UNICAST_IF; Linux
// reads the index in network byte order for both). The TLS-over-TCP carrier pins its sockets with it too.
std::error_code pin_socket_to_interface(int fd, int family, std::uint32_t index);

// Gives the refused-pin warning to the program's notices, once per process across every carrier.
// `what` is the interface label, or the address when there is none. Returns whether this call gave it.
bool warn_egress_pin_failed(std::string_view what, std::string_view os_error);

// The send buffer asked for by QUARN_UDP_SNDBUF's value: 16 MiB when unset or unusable, nothing
// (leave the system default) for 0, else the number (an optional "+", unsigned 32-bit decimal).
std::optional<int> udp_send_buffer_request(std::optional<std::string_view> env_value);

// Gives the program's notices, once per process, the hint that the system gave a smaller UDP receive
// buffer (`got` bytes) than asked and how to raise its cap. Returns whether this call gave it.
bool hint_small_receive_buffer(int got, int asked);

// 16 MiB receive buffer (forced past the system's cap when privileged, else the hint above when the
// cap is lower) and the requested send buffer; refusals are ignored.
void set_udp_buffers(int fd);

// Every datagram goes out whole, with the don't-fragment bit, whatever the system learned of the
// path: QUIC finds the path's packet size itself, from the probes the path carried. (Left to the
// system, a router's refusal of one probe made it cut the next probes into fragments, which then
// passed as a larger size the path took, and it refused the segmented sends from then on.)
// Refusals are ignored.
void set_udp_no_fragment(int fd);

// Sets O_NONBLOCK; gives the OS error when the descriptor refuses.
std::error_code set_nonblocking(int fd);

// What the QUIC endpoint needs of a datagram socket. Calls may come from any thread, never two at once.
class DatagramSocket {
 public:
  struct Received {
    std::size_t size = 0;
    SocketAddress from;
    // The local address the datagram was sent to, where the socket reports it (a socket bound to
    // the any-address does); empty otherwise.
    SocketAddress to;
    // Nonzero when the buffer holds several datagrams of one sender the system coalesced on
    // receipt (UDP_GRO): `segment` bytes each, the last may be shorter. 0: one datagram of `size`.
    std::size_t segment = 0;
  };
  using WaitHandler = std::move_only_function<void(std::error_code)>;

  virtual ~DatagramSocket() = default;

  virtual SocketAddress local_address() const = 0;
  // Sends `data` as one datagram, or as datagrams of `segment` bytes each (the last may be shorter)
  // when `segment` is smaller than the data. Never blocks: gives operation_would_block instead.
  // `from` is the local address to send from, so a socket bound to the any-address answers from
  // the address its peer reached; an empty or unspecified one (and any socket bound to one
  // address) leaves the source to the system.
  virtual std::error_code try_send(const SocketAddress& to, const SocketAddress& from,
                                   std::span<const std::uint8_t> data, std::size_t segment) = 0;
  // How many segments one try_send may carry (1: no batching).
  virtual std::size_t max_segments() const = 0;
  // One waiting datagram (or a coalesced run of them, see Received::segment), or operation_would_block.
  virtual std::expected<Received, std::error_code> try_receive(std::span<std::uint8_t> buffer) = 0;
  // Calls the handler once the socket is readable (or writable), or with an error once it is closed.
  virtual void wait_readable(WaitHandler handler) = 0;
  virtual void wait_writable(WaitHandler handler) = 0;
  // Cancels pending waits and closes the socket.
  virtual void close() = 0;
};

// Sends `data` to `to` on a non-blocking UDP socket of `to`'s family: as one datagram, or as
// datagrams of `segment` bytes each (the last may be shorter) when `segment` is smaller than the
// data, in few calls: UDP_SEGMENT sends while `gso` holds (cleared when the system cannot segment),
// else sendmmsg. `from`, when not empty, is the source address (for a socket bound to the
// any-address). Gives operation_would_block when the socket's buffer is full; what went before
// then has been sent.
std::error_code send_udp_run(int fd, const SocketAddress& to, const SocketAddress& from, std::span<const std::uint8_t> data,
                             std::size_t segment, bool& gso);

// The datagram socket over a bound UDP socket, driven on `ex`. `gso` batches sends with UDP_SEGMENT.
Result<std::unique_ptr<DatagramSocket>> make_udp_datagram_socket(boost::asio::any_io_executor ex, UdpSocket socket,
                                                                 bool gso);

namespace detail {
// Lets a test see the once-per-process warning again.
void reset_egress_pin_warning();
// Lets a test see the once-per-process receive buffer hint again.
void reset_receive_buffer_hint();
}  // namespace detail

}  // namespace quarn
