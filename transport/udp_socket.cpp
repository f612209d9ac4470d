#include "transport/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <fmt/core.h>

#include "core/env.hpp"
#include "core/notices.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quarn {

namespace asio = boost::asio;

namespace {

std::atomic<bool> g_pin_warned{false};
std::atomic<bool> g_rcvbuf_hinted{false};

std::error_code last_error() { return {errno, std::system_category()}; }

bool unspecified(const SocketAddress& a) {
  if (a.family() == AF_INET) return reinterpret_cast<const sockaddr_in*>(a.data())->sin_addr.s_addr == INADDR_ANY;
  if (a.family() == AF_INET6) return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(a.data())->sin6_addr);
  return true;
}

// Datagrams one sendmmsg call or one UDP_SEGMENT send carries at most (the kernel's segment limit),
// and the bytes one UDP_SEGMENT send may carry (an IPv4 datagram's largest payload).
constexpr std::size_t SEND_BATCH_MAX = 64;
constexpr std::size_t GSO_BYTES_MAX = 65507;

// Room for one UDP_SEGMENT and one packet-info message.
constexpr std::size_t CONTROL_SPACE = CMSG_SPACE(sizeof(std::uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo));
// Room for one UDP_GRO segment size and one packet-info message, with some to spare: a cut
// control message would lose the segment size, and a run read as one datagram is lost whole.
constexpr std::size_t RECV_CONTROL_SPACE = 2 * (CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo)));

// The UDP_SEGMENT size (when `segment` is nonzero) and the source address (when `from` names
// one) as control messages; gives their length.
std::size_t fill_control(char* control, const SocketAddress& from, std::size_t segment) {
  std::size_t used = 0;
  const auto add = [&](int level, int type, const void* value, std::size_t len) {
    auto* cm = reinterpret_cast<cmsghdr*>(control + used);
    cm->cmsg_level = level;
    cm->cmsg_type = type;
    cm->cmsg_len = CMSG_LEN(len);
    std::memcpy(CMSG_DATA(cm), value, len);
    used += CMSG_SPACE(len);
  };
  if (segment > 0) {
    const auto seg = static_cast<std::uint16_t>(segment);
    add(SOL_UDP, UDP_SEGMENT, &seg, sizeof seg);
  }
  if (from.family() == AF_INET) {
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(from.data())->sin_addr;
    add(IPPROTO_IP, IP_PKTINFO, &info, sizeof info);
  } else if (from.family() == AF_INET6) {
    in6_pktinfo info{};
    const auto* a = reinterpret_cast<const sockaddr_in6*>(from.data());
    info.ipi6_addr = a->sin6_addr;
    if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) info.ipi6_ifindex = a->sin6_scope_id;
    add(IPPROTO_IPV6, IPV6_PKTINFO, &info, sizeof info);
  }
  return used;
}

// One datagram, or a UDP_SEGMENT run of them when `segment` is smaller than the data.
std::error_code send_one(int fd, const SocketAddress& to, const SocketAddress& from, std::span<const std::uint8_t> data,
                         std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to.data());
  msg.msg_namelen = to.size();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CONTROL_SPACE] = {};
  const std::size_t used = fill_control(control, from, segment < data.size() ? segment : 0);
  msg.msg_control = used > 0 ? control : nullptr;
  msg.msg_controllen = used;
  for (;;) {
    if (::sendmsg(fd, &msg, 0) >= 0) return {};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::make_error_code(std::errc::operation_would_block);
    // A refused earlier datagram is reported on a later send; that one still went out.
    if (errno == ECONNREFUSED) return {};
    return last_error();
  }
}

// A run of equal datagrams as few UDP_SEGMENT sends, none past what one datagram may carry.
std::error_code send_segmented(int fd, const SocketAddress& to, const SocketAddress& from, std::span<const std::uint8_t> data,
                               std::size_t segment) {
  const std::size_t most = std::clamp<std::size_t>(GSO_BYTES_MAX / segment, 1, SEND_BATCH_MAX) * segment;
  for (std::size_t off = 0; off < data.size(); off += most) {
    const auto part = data.subspan(off, std::min(most, data.size() - off));
    if (const std::error_code ec = send_one(fd, to, from, part, std::min(segment, part.size()))) return ec;
  }
  return {};
}

// A run of datagrams of `segment` bytes each (the last may be shorter), one message each, up to
// SEND_BATCH_MAX messages per sendmmsg call.
std::error_code send_each(int fd, const SocketAddress& to, const SocketAddress& from, std::span<const std::uint8_t> data,
                          std::size_t segment) {
  alignas(cmsghdr) char control[CONTROL_SPACE] = {};
  const std::size_t control_len = fill_control(control, from, 0);
  std::array<iovec, SEND_BATCH_MAX> iov{};
  std::array<mmsghdr, SEND_BATCH_MAX> msgs{};
  std::size_t off = 0;
  while (off < data.size()) {
    unsigned n = 0;
    for (std::size_t at = off; at < data.size() && n < SEND_BATCH_MAX; at += segment, ++n) {
      iov[n] = {const_cast<std::uint8_t*>(data.data() + at), std::min(segment, data.size() - at)};
      msghdr& m = msgs[n].msg_hdr;
      m = msghdr{};
      m.msg_name = const_cast<sockaddr*>(to.data());
      m.msg_namelen = to.size();
      m.msg_iov = &iov[n];
      m.msg_iovlen = 1;
      m.msg_control = control_len > 0 ? control : nullptr;
      m.msg_controllen = control_len;
    }
    const int sent = ::sendmmsg(fd, msgs.data(), n, 0);
    if (sent > 0) {
      off += static_cast<std::size_t>(sent) * segment;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return std::make_error_code(std::errc::operation_would_block);
    // A refused earlier datagram is reported on a later send; that one still went out.
    if (sent < 0 && errno == ECONNREFUSED) {
      off += segment;
      continue;
    }
    return sent < 0 ? last_error() : std::make_error_code(std::errc::io_error);
  }
  return {};
}

class UdpDatagramSocket final : public DatagramSocket {
 public:
  UdpDatagramSocket(asio::any_io_executor ex, int family, bool gso)
      : socket_(ex), family_(family), batch_(gso), gso_(gso) {}

  std::error_code assign(int fd) {
    boost::system::error_code ec;
    socket_.assign(family_ == AF_INET6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), fd, ec);
    return ec;
  }

  // A socket bound to the any-address learns the local address of each datagram and answers from
  // it: sent from whichever address the route picks, an answer to a peer that reached us at
  // another of our addresses would come from a path that peer does not know.
  void track_local_addresses(const SocketAddress& bound) {
    if (!unspecified(bound)) return;
    const int on = 1;
    const int rc = family_ == AF_INET6 ? ::setsockopt(fd(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on)
                                       : ::setsockopt(fd(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (rc == 0) {
      pktinfo_ = true;
      port_ = bound.port();
    }
  }

  // Lets the system hand over runs of datagrams one sender batched (UDP_GRO): one receive call
  // then takes up to 64 of them. A kernel without it delivers datagrams one by one, as before.
  void coalesce_receives() {
    const int on = 1;
    gro_ = ::setsockopt(fd(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }

  SocketAddress local_address() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len);
  }

  std::error_code try_send(const SocketAddress& to_any, const SocketAddress& from_any, std::span<const std::uint8_t> data,
                           std::size_t segment) override {
    const SocketAddress to = to_any.for_socket_family(family_);
    SocketAddress from = pktinfo_ && !unspecified(from_any) ? from_any.for_socket_family(family_) : SocketAddress();
    if (from.family() != family_) from = {};
    return send_udp_run(fd(), to, from, data, segment, gso_);
  }

  std::size_t max_segments() const override { return batch_ ? SEND_BATCH_MAX : 1; }

  std::expected<Received, std::error_code> try_receive(std::span<std::uint8_t> buffer) override {
    sockaddr_storage ss{};
    iovec iov{buffer.data(), buffer.size()};
    alignas(cmsghdr) char control[RECV_CONTROL_SPACE];
    const bool with_control = pktinfo_ || gro_;
    msghdr msg{};
    ssize_t n = 0;
    for (;;) {
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof ss;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = with_control ? control : nullptr;
      msg.msg_controllen = with_control ? sizeof control : 0;
      msg.msg_flags = 0;
      n = ::recvmsg(fd(), &msg, MSG_DONTWAIT);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      // ICMP errors of earlier sends surface here; they say nothing about the next datagram.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return std::unexpected(last_error());
    }
    Received r;
    r.size = static_cast<std::size_t>(n);
    r.from = SocketAddress(reinterpret_cast<sockaddr*>(&ss), msg.msg_namelen);
    if (pktinfo_) r.to = arrival_address(msg);
    if (gro_) {
      const std::size_t seg = coalesced_segment(msg);
      if (seg > 0 && seg < r.size) {
        r.segment = seg;
        // A run cut by a short buffer keeps only its whole datagrams.
        if (msg.msg_flags & MSG_TRUNC) r.size -= r.size % seg;
      }
    }
    return r;
  }

  void wait_readable(WaitHandler handler) override { wait(asio::socket_base::wait_read, std::move(handler)); }
  void wait_writable(WaitHandler handler) override { wait(asio::socket_base::wait_write, std::move(handler)); }

  void close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  int fd() const { return const_cast<asio::ip::udp::socket&>(socket_).native_handle(); }

  void wait(asio::socket_base::wait_type type, WaitHandler handler) {
    socket_.async_wait(type, [h = std::move(handler)](const boost::system::error_code& ec) mutable { h(ec); });
  }

  // The size of each datagram of a coalesced run, from its UDP_GRO message; 0 when there is none.
  static std::size_t coalesced_segment(msghdr& msg) {
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
        return seg > 0 ? static_cast<std::size_t>(seg) : 0;
      }
    }
    return 0;
  }

  // The destination address of a received datagram, from its packet-info message.
  SocketAddress arrival_address(msghdr& msg) const {
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port_);
        a.sin_addr = info.ipi_addr;
        return SocketAddress(reinterpret_cast<const sockaddr*>(&a), sizeof a);
      }
      if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(cm), sizeof info);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port_);
        a.sin6_addr = info.ipi6_addr;
        if (IN6_IS_ADDR_LINKLOCAL(&a.sin6_addr)) a.sin6_scope_id = info.ipi6_ifindex;
        return SocketAddress(reinterpret_cast<const sockaddr*>(&a), sizeof a);
      }
    }
    return {};
  }

  asio::ip::udp::socket socket_;
  int family_;
  bool batch_;  // try_send takes runs of datagrams (with UDP_SEGMENT while gso_, else sendmmsg)
  bool gso_;
  bool pktinfo_ = false;
  bool gro_ = false;
  std::uint16_t port_ = 0;
};

}  // namespace

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

std::error_code set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return last_error();
  return {};
}

std::error_code pin_socket_to_interface(int fd, int family, std::uint32_t index) {
  const std::uint32_t value = htonl(index);
  const int rc = family == AF_INET6 ? ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_IF, &value, sizeof value)
                                    : ::setsockopt(fd, IPPROTO_IP, IP_UNICAST_IF, &value, sizeof value);
  return rc == 0 ? std::error_code() : last_error();
}

bool warn_egress_pin_failed(std::string_view what, std::string_view os_error) {
  if (g_pin_warned.exchange(true)) return false;
  const std::string line = fmt::format(
      "[multiconnect] egress pin failed for {} ({}): the lanes keep only their source-address bind and may all "
      "share the default route, so bonding may add nothing.\n",
      what, os_error);
  write_notice(line);
  return true;
}

void detail::reset_egress_pin_warning() { g_pin_warned.store(false); }

Result<UdpSocket> bind_udp_on_interface(const LocalInterface& local) {
  const int family = local.address.family();
  if (family != AF_INET && family != AF_INET6) return fail(ErrorKind::Invalid, "udp bind: no local address");
  UdpSocket sock(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP));
  if (!sock.valid()) return fail(ErrorKind::Io, last_error().message());
  if (local.index) {
    if (const std::error_code ec = pin_socket_to_interface(sock.fd(), family, *local.index)) {
      warn_egress_pin_failed(local.label ? *local.label : local.address.ip_string(), ec.message());
    }
  }
  SocketAddress addr = local.address;
  addr.set_port(0);
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(addr.data());
    v6->sin6_flowinfo = 0;
    v6->sin6_scope_id = 0;
  }
  if (::bind(sock.fd(), addr.data(), addr.size()) != 0) return fail(ErrorKind::Io, last_error().message());
  if (const std::error_code ec = set_nonblocking(sock.fd())) return fail(ErrorKind::Io, ec.message());
  return sock;
}

std::optional<int> udp_send_buffer_request(std::optional<std::string_view> env_value) {
  const auto value = parse_env_unsigned<std::uint32_t>(env_value);
  if (!value) return UDP_DEFAULT_SEND_BUFFER;
  if (*value == 0) return std::nullopt;
  // The kernel takes an int; larger requests ask for the most it can be told.
  return *value > 0x7fffffffu ? 0x7fffffff : static_cast<int>(*value);
}

bool hint_small_receive_buffer(int got, int asked) {
  if (g_rcvbuf_hinted.exchange(true)) return false;
  const std::string line = fmt::format(
      "[quic] UDP receive buffer is {} KiB of the {} KiB asked, so bursts may be dropped: raise net.core.rmem_max "
      "(sysctl -w net.core.rmem_max={}) or run with CAP_NET_ADMIN.\n",
      got / 1024, asked / 1024, asked);
  write_notice(line);
  return true;
}

void detail::reset_receive_buffer_hint() { g_rcvbuf_hinted.store(false); }

void set_udp_buffers(int fd) {
  const int recv = UDP_RECV_BUFFER;
  // Past the system's cap (net.core.rmem_max) only with the privilege to force it; without, the
  // kernel silently gives less, and a burst that overflows it is lost.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &recv, sizeof recv) != 0) {
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recv, sizeof recv);
    int reported = 0;
    socklen_t len = sizeof reported;
    // Linux reports twice the size it set (the doubling covers its bookkeeping).
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &reported, &len) == 0 && reported / 2 < recv) {
      hint_small_receive_buffer(reported / 2, recv);
    }
  }
  const auto env = env_utf8("QUARN_UDP_SNDBUF");
  const auto request = udp_send_buffer_request(env ? std::optional<std::string_view>(*env) : std::nullopt);
  if (request) (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &*request, sizeof *request);
}

void set_udp_no_fragment(int fd) {
  // An IPv6 socket carries IPv4 too (mapped addresses), so both settings are made; a socket of
  // the other family refuses the one that is not its own.
  const int v4 = IP_PMTUDISC_PROBE, v6 = IPV6_PMTUDISC_PROBE;
  (void)::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v4, sizeof v4);
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v6, sizeof v6);
}

std::error_code send_udp_run(int fd, const SocketAddress& to, const SocketAddress& from, std::span<const std::uint8_t> data,
                             std::size_t segment, bool& gso) {
  if (segment == 0 || segment >= data.size()) return send_one(fd, to, from, data, data.size());
  if (gso) {
    const std::error_code ec = send_segmented(fd, to, from, data, segment);
    if (ec != std::errc::io_error && ec != std::errc::invalid_argument) return ec;
    // The device or kernel cannot segment: the same runs go out as one message per datagram,
    // still in few calls.
    gso = false;
  }
  return send_each(fd, to, from, data, segment);
}

Result<std::unique_ptr<DatagramSocket>> make_udp_datagram_socket(asio::any_io_executor ex, UdpSocket socket, bool gso) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return fail(ErrorKind::Io, last_error().message());
  }
  set_udp_no_fragment(socket.fd());
  auto out = std::make_unique<UdpDatagramSocket>(ex, ss.ss_family, gso);
  if (const std::error_code ec = out->assign(socket.fd())) return fail(ErrorKind::Io, ec.message());
  socket.release();
  out->track_local_addresses(SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len));
  out->coalesce_receives();
  return std::unique_ptr<DatagramSocket>(std::move(out));
}

}  // namespace quarn
