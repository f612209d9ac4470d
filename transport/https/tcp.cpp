/*
 * Opens, tunes and inspects the kernel sockets under the TLS layer. Dialing and listening both
 * start from a non-blocking descriptor held by a TcpSocket, which closes it when dropped;
 * connect_tcp lends it to Asio while a connect is pending and takes it back afterwards. Neither
 * path sets the buffer sizes or the silence limit, so the caller has to apply tune_tcp_socket
 * itself. The state shared between calls is the observer that tune_tcp_socket reports to, guarded
 * by a mutex.
 */
#include "transport/https/tcp.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {

namespace asio = boost::asio;

namespace {

// Held both while the observer is replaced and while it runs, so set_tune_observer does not return
// in the middle of a call to the old one.
std::mutex g_observer_mu;
detail::TuneObserver g_observer;

std::string os_error(int err) { return std::system_category().message(err); }

// Linux steers a TCP connection only by the device the socket is bound to (IP_UNICAST_IF, which the
// UDP side uses, is ignored by TCP's route lookup), so the TCP pin binds the socket to the interface.
std::error_code pin_tcp_to_interface(int fd, std::uint32_t index) {
#ifndef SO_BINDTOIFINDEX
  constexpr int SO_BINDTOIFINDEX = 62;
#endif
  // The kernel takes an unknown index here and only fails the connect later: check it first.
  char name[IF_NAMESIZE];
  // An unknown index ends here with the system's error and leaves the socket unbound.
  if (::if_indextoname(index, name) == nullptr) return std::error_code(errno, std::system_category());
  const int value = static_cast<int>(index);
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &value, sizeof value) == 0) return {};
  return std::error_code(errno, std::system_category());
}

// Socket for `family`, close-on-exec and non-blocking.
int tcp_socket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP); }

Result<TcpSocket> listen_on(int family, std::uint16_t port) {
  TcpSocket sock(tcp_socket(family));
  if (!sock.valid()) return fail(ErrorKind::Io, os_error(errno));
  const int off = 0;
  const int on = 1;
  // Set before bind and without relying on the system default, so that the one IPv6 socket also
  // takes IPv4 peers, whose addresses then appear in IPv4-mapped form.
  if (family == AF_INET6 && ::setsockopt(sock.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0)
    return fail(ErrorKind::Io, os_error(errno));
  // Lets a restarted listener bind its port again while old connections linger in TIME_WAIT; it
  // has to precede bind to have that effect.
  if (::setsockopt(sock.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return fail(ErrorKind::Io, os_error(errno));
  const SocketAddress addr = family == AF_INET6 ? SocketAddress::ipv6_any(port) : SocketAddress::ipv4_any(port);
  if (::bind(sock.fd(), addr.data(), addr.size()) != 0) return fail(ErrorKind::Io, os_error(errno));
  if (::listen(sock.fd(), 1024) != 0) return fail(ErrorKind::Io, os_error(errno));
  return sock;
}

}  // namespace

TcpSocket& TcpSocket::operator=(TcpSocket&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far would leak if it were not closed here; the self-assignment test
    // keeps a socket from closing the one it is about to take.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

TcpSocket::~TcpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

SocketAddress TcpSocket::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // An empty address comes back when there is no descriptor or the system refuses the query.
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len);
}

void detail::set_tune_observer(TuneObserver observer) {
  std::lock_guard lock(g_observer_mu);
  g_observer = std::move(observer);
}

void tune_tcp_socket(int fd, bool small_send_buffer) {
  const int on = 1;
  const int recv = TCP_BUFFER;
  const int send = small_send_buffer ? TCP_SMALL_SEND_BUFFER : TCP_BUFFER;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv, sizeof recv);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, sizeof send);
  // A connection whose path went away (an address removed, a link gone) is never told so: the kernel
  // retransmits into the void for a quarter of an hour. Data left unacknowledged this long, or an
  // idle connection whose probes go unanswered, ends the connection with an error instead.
  const int user_timeout_ms = static_cast<int>(TCP_SILENCE_LIMIT.count());
  // The first probe goes out after 10 idle seconds, the next ones 5 seconds apart. With
  // TCP_USER_TIMEOUT set, Linux lets that limit rather than the probe count decide when unanswered
  // probes end the connection.
  const int idle_s = 10, probe_every_s = 5, probes = 3;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &probe_every_s, sizeof probe_every_s);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  // The observer runs with the lock held, so it must not call set_tune_observer, which takes the
  // same mutex. It is told the size asked for, whatever setsockopt answered.
  std::lock_guard lock(g_observer_mu);
  if (g_observer) g_observer(fd, send);
}

std::string tcp_silence_report(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (fd < 0 || ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  // A count the kernel will not give is shown as 0 rather than dropping the whole report. SIOCOUTQ
  // also includes bytes queued but not yet sent, so a large figure can mean a shut window as well
  // as lost acknowledgements.
  int unread = 0, unacknowledged = 0;
  if (::ioctl(fd, SIOCINQ, &unread) != 0) unread = 0;
  if (::ioctl(fd, SIOCOUTQ, &unacknowledged) != 0) unacknowledged = 0;
  // tcp_info gives these ages in milliseconds: 31200 prints as 31.2.
  const auto secs = [](std::uint32_t ms) { return static_cast<double>(ms) / 1000.0; };
  return fmt::format("tcp: {} bytes unread, {} unacknowledged, {} window probes; last data in {:.1f} s ago, out {:.1f} s "
                     "ago, last acknowledgement {:.1f} s ago",
                     unread, unacknowledged, static_cast<unsigned>(info.tcpi_probes), secs(info.tcpi_last_data_recv),
                     secs(info.tcpi_last_data_sent), secs(info.tcpi_last_ack_recv));
}

asio::awaitable<Result<TcpSocket>> connect_tcp(const SocketAddress& target, const std::optional<LocalInterface>& local) {
  const int family = target.family();
  if (family != AF_INET && family != AF_INET6) co_return fail(ErrorKind::Invalid, "no target address");
  TcpSocket sock(tcp_socket(family));
  if (!sock.valid()) co_return fail(ErrorKind::Io, os_error(errno));
  if (local && local->address.family() == family) {
    if (local->index) {
      if (const std::error_code ec = pin_tcp_to_interface(sock.fd(), *local->index))
        warn_egress_pin_failed(local->label ? *local->label : local->address.ip_string(), ec.message());
    }
    SocketAddress addr = local->address;
    // Port 0 leaves the source port to the kernel; only the address is fixed.
    addr.set_port(0);
    if (::bind(sock.fd(), addr.data(), addr.size()) != 0) co_return fail(ErrorKind::Io, os_error(errno));
  }
  if (::connect(sock.fd(), target.data(), target.size()) == 0) co_return sock;
  if (errno != EINPROGRESS) co_return fail(ErrorKind::Io, os_error(errno));

  // Wait for writability through the reactor, then hand the descriptor back.
  const auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket waiter(ex);
  boost::system::error_code ec;
  waiter.assign(family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), sock.release(), ec);
  if (ec) co_return fail(ErrorKind::Io, ec.message());
  // Writable means only that the connect attempt has ended, in success or failure; SO_ERROR below
  // tells which.
  auto [wait_ec] = co_await waiter.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
  // Taken back before wait_ec is examined, so that the returns below close the descriptor or pass
  // it on through TcpSocket.
  TcpSocket out(waiter.release(ec));
  if (wait_ec) co_return fail(ErrorKind::Io, wait_ec.message());
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(out.fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) co_return fail(ErrorKind::Io, os_error(err));
  co_return out;
}

Result<TcpSocket> listen_tcp_dual_stack(std::uint16_t port) {
  // Whatever stops the IPv6 attempt, not just a missing IPv6 stack, leads to the IPv4 one.
  if (auto v6 = listen_on(AF_INET6, port)) return v6;
  return listen_on(AF_INET, port);
}

}  // namespace quarn
