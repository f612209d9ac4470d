/*
 * Opens, configures and drives one UDP multicast socket for discovery. lan_udp_socket creates the
 * descriptor, has configure set and join it, then hands it to Asio inside an Impl, which keeps it
 * next to the group address that send uses. Sending is one non-blocking sendto, while receive
 * tries a direct read first and only then suspends, racing readiness against a timer. Ownership of
 * the descriptor passes at assign: before it, each failure path closes the descriptor by hand.
 */
#include "agent/lan/lan_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/on_strand.hpp"

namespace quarn {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct LanSocket::Impl {
  asio::ip::udp::socket socket;
  sockaddr_in group{};
};

namespace {

std::string os_error(int err) { return std::error_code(err, std::system_category()).message(); }

// s_addr is kept in network order, so the four address bytes are copied as they are, with no byte
// swap.
in_addr ipv4_of(const IpAddress& ip) {
  in_addr out{};
  const auto b = ip.v4_bytes();
  std::memcpy(&out.s_addr, b.data(), 4);
  return out;
}

sockaddr_in group_address() {
  sockaddr_in g{};
  g.sin_family = AF_INET;
  g.sin_port = htons(LAN_DISCOVERY_PORT);
  ::inet_pton(AF_INET, std::string(LAN_MULTICAST_GROUP).c_str(), &g.sin_addr);
  return g;
}

// Steps 1 to 6 of the set-up on a fresh descriptor; the system error of the first that fails.
int configure(int fd, const sockaddr_in& group, in_addr local) {
  const int on = 1;
  // Both reuse options must be set before bind, or a second program on this machine could not take
  // the same port.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return errno;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return errno;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(LAN_DISCOVERY_PORT);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return errno;
  ip_mreq membership{};
  membership.imr_multiaddr = group.sin_addr;
  membership.imr_interface = local;
  if (::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) return errno;
  const unsigned char loop = 1;
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return errno;
  // Joining the group governs reception only; this option picks the interface that outgoing
  // beacons leave by, instead of the routing table's choice.
  if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &local, sizeof local) != 0) return errno;
  // Beacons stay on the link; a system that refuses the option still works on one segment.
  const unsigned char ttl = 1;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  return 0;
}

}  // namespace

// The constructor, moves and destructor are defined here because Impl is complete only in this
// file. A moved-from LanSocket holds a null impl_ and must not send or receive.
LanSocket::LanSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LanSocket::LanSocket(LanSocket&&) noexcept = default;
LanSocket& LanSocket::operator=(LanSocket&&) noexcept = default;
LanSocket::~LanSocket() = default;

std::error_code LanSocket::send(std::span<const std::uint8_t> datagram) {
  const ssize_t n = ::sendto(impl_->socket.native_handle(), datagram.data(), datagram.size(), MSG_DONTWAIT,
                             reinterpret_cast<const sockaddr*>(&impl_->group), sizeof impl_->group);
  if (n < 0) return {errno, std::system_category()};
  return {};
}

// The coroutine keeps `this` across its suspension, so the socket must be neither moved nor
// destroyed while a receive is pending.
asio::awaitable<std::optional<std::vector<std::uint8_t>>> LanSocket::receive(std::chrono::milliseconds wait) {
  // The datagram is read only once the socket is readable, so a wait that loses the race to the
  // timer never swallows one.
  const auto read_one = [this](bool& would_block) -> std::optional<std::vector<std::uint8_t>> {
    std::vector<std::uint8_t> buf(LAN_RECEIVE_BUFFER);
    // With MSG_TRUNC recv returns the datagram's real length: one of 600 bytes gives 600, more
    // than the 512 of the buffer, and is dropped, while one of exactly 512 is kept.
    const ssize_t n = ::recv(impl_->socket.native_handle(), buf.data(), buf.size(), MSG_DONTWAIT | MSG_TRUNC);
    would_block = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (n < 0 || static_cast<std::size_t>(n) > buf.size()) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  };
  bool would_block = false;
  // A datagram already queued is returned without starting the timer; an error or an oversized one
  // ends the call at once. Only an empty queue goes on to wait.
  if (auto got = read_one(would_block); got || !would_block) co_return got;

  asio::steady_timer timer(impl_->socket.get_executor(), wait);
  auto readable = impl_->socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = on_strand(std::move(readable) || std::move(expiry));
  const auto first = co_await std::move(raced);
  // Index 0 means readiness won the race; its tuple holds an error code, which must be clear
  // before reading.
  if (first.index() != 0 || std::get<0>(std::get<0>(first))) co_return std::nullopt;
  co_return read_one(would_block);
}

Result<LanSocket> lan_udp_socket(asio::any_io_executor ex, const IpAddress& interface_ipv4) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) return fail(ErrorKind::Io, "bind LAN multicast: " + os_error(errno));
  const sockaddr_in group = group_address();
  if (const int err = configure(fd, group, ipv4_of(interface_ipv4)); err != 0) {
    ::close(fd);
    return fail(ErrorKind::Io, "bind LAN multicast: " + os_error(err));
  }
  auto impl = std::make_unique<LanSocket::Impl>(LanSocket::Impl{asio::ip::udp::socket(ex), group});
  boost::system::error_code ec;
  impl->socket.assign(asio::ip::udp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ErrorKind::Io, "multicast socket: " + ec.message());
  }
  return LanSocket(std::move(impl));
}

}  // namespace quarn
