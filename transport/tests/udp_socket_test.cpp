// UDP socket and QUIC endpoint set-up: buffer sizes, the egress pin and its warning (a notice, never
// a line on the terminal), the IPv4 fallback, refused sockets, and runs of datagrams sent in one call.

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "core/tests/notice_capture.hpp"
#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
namespace asio = boost::asio;

// Gives the size as the kernel reports it, without halving, unlike rcvbuf_of below. It stays 0 if
// the query fails.
int sndbuf_of(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, &len);
  return value;
}

// Unusable text counts as unset and gives 16 MiB: 4294967296 is 2 to the 32nd and too large, and
// "++5" has one sign too many. Surrounding blanks and a single plus are accepted, so " +65536 "
// gives 65536. "0" is a valid answer meaning that no size is requested.
TEST(UdpSocket, SendBufferRequestFromTheEnvironment) {
  constexpr int MiB16 = 16 * 1024 * 1024;
  const struct {
    std::optional<std::string_view> value;
    std::optional<int> want;
  } cases[] = {{std::nullopt, MiB16}, {"", MiB16},        {"abc", MiB16}, {"-5", MiB16},
               {"4294967296", MiB16}, {" +65536 ", 65536}, {"0", std::nullopt}, {"++5", MiB16}};
  for (const auto& c : cases) {
    EXPECT_EQ(udp_send_buffer_request(c.value), c.want) << (c.value ? *c.value : "unset");
  }
}

TEST(UdpSocket, BuffersAreAppliedToTheSocket) {
  // An untouched socket supplies the system default, which the second half of the test compares
  // against.
  const int plain = ::socket(AF_INET, SOCK_DGRAM, 0);
  const int os_default = sndbuf_of(plain);
  ::close(plain);

  // The variable has to be set before set_udp_buffers runs, as that call is what reads it.
  EnvOverride env({{"QUARN_UDP_SNDBUF", " +65536 "}});
  UdpSocket a(::socket(AF_INET, SOCK_DGRAM, 0));
  set_udp_buffers(a.fd());
  EXPECT_EQ(sndbuf_of(a.fd()), 2 * 65536);  // Linux reports twice what was asked for

  // The change takes effect for the next socket, which shows that the value is read on each call
  // and not remembered from the first.
  env.set("QUARN_UDP_SNDBUF", "0");
  UdpSocket b(::socket(AF_INET, SOCK_DGRAM, 0));
  set_udp_buffers(b.fd());
  EXPECT_EQ(sndbuf_of(b.fd()), os_default);
}

int rcvbuf_of(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, &len);
  // A report of 425984, for example, stands for a request of 212992.
  return value / 2;  // Linux reports twice what it set
}

// With the privilege the receive buffer is the full size whatever the system's cap; without it the
// cap decides, and a cap below the size is told once, in one line naming the setting to raise.
TEST(UdpSocket, ReceiveBufferIsForcedWhenPrivilegedElseOneHintNamesTheCap) {
  int cap = 0;
  {
    FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fscanf(f, "%d", &cap), 1);
    std::fclose(f);
  }
  UdpSocket probe(::socket(AF_INET, SOCK_DGRAM, 0));
  // SO_RCVBUFFORCE needs CAP_NET_ADMIN, so its success on a throwaway socket tells whether this
  // process has the privilege.
  const bool privileged = ::setsockopt(probe.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &cap, sizeof cap) == 0;

  // The hint is given once per process and an earlier test may have used it up, so it is re-armed
  // here.
  detail::reset_receive_buffer_hint();
  quarn::test::NoticeCapture notices;
  ::testing::internal::CaptureStderr();
  // This runs before the unprivileged part and inside the same capture, so a hint given here would
  // also fail the comparison at the end.
  if (privileged) {
    UdpSocket a(::socket(AF_INET, SOCK_DGRAM, 0));
    set_udp_buffers(a.fd());
    EXPECT_EQ(rcvbuf_of(a.fd()), UDP_RECV_BUFFER);
  }
  // Linux keeps capabilities per thread, so dropping one on a separate thread leaves the rest of
  // the process privileged.
  const auto unprivileged = on_sandboxed_thread(drop_net_admin, [] {
    std::vector<int> sizes;
    // Two sockets, so that a hint repeated for the second one would show up.
    for (int i = 0; i < 2; ++i) {
      UdpSocket s(::socket(AF_INET, SOCK_DGRAM, 0));
      set_udp_buffers(s.fd());
      sizes.push_back(rcvbuf_of(s.fd()));
    }
    return sizes;
  });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string err = notices.take();
  ASSERT_EQ(unprivileged.size(), 2u);
  // With a cap of 212992 both sockets get 212992 bytes; with a cap above the wanted size they get
  // the wanted size.
  EXPECT_EQ(unprivileged[0], std::min(cap, UDP_RECV_BUFFER));
  EXPECT_EQ(unprivileged[1], unprivileged[0]);
  if (cap >= UDP_RECV_BUFFER) {
    EXPECT_EQ(err, "");
  } else {
    const std::string line = fmt::format(
        "[quic] UDP receive buffer is {} KiB of the 16384 KiB asked, so bursts may be dropped: raise "
        "net.core.rmem_max (sysctl -w net.core.rmem_max=16777216) or run with CAP_NET_ADMIN.\n",
        cap / 1024);
    // Comparing the whole text also proves that there was only one line. A cap of 212992 is
    // printed as 208 KiB.
    EXPECT_EQ(err, line);
  }
}

TEST(UdpSocket, RefusedPinsWarnOncePerProcessAndStillBind) {
  // Clears the once-per-process flag, which another test may already have set.
  detail::reset_egress_pin_warning();
  Runtime rt(1);
  LocalInterface local{999'999, "ghost0", *SocketAddress::parse("127.0.0.1", 0)};
  quarn::test::NoticeCapture notices;
  ::testing::internal::CaptureStderr();
  auto first = make_quic_endpoint(rt.executor(), local);
  auto second = make_quic_endpoint(rt.executor(), local);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::string err = notices.take();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ((*first)->local_address().ip_string(), "127.0.0.1");
  const std::string line_start = "[multiconnect] egress pin failed for ghost0 (";
  ASSERT_EQ(err.find(line_start), 0u) << err;
  // The search starts behind the first match, so a second warning would be found here.
  EXPECT_EQ(err.find(line_start, 1), std::string::npos) << err;
  // The system's reason stands between the parentheses and is not compared, only the text around
  // it.
  EXPECT_NE(err.find("): the lanes keep only their source-address bind and may all share the default route, so "
                     "bonding may add nothing.\n"),
            std::string::npos);
  EXPECT_FALSE(warn_egress_pin_failed("other", "again"));  // the flag the TLS-over-TCP carrier shares
}

TEST(UdpSocket, UnlabelledPinWarningNamesTheAddress) {
  detail::reset_egress_pin_warning();
  quarn::test::NoticeCapture notices;
  // Without a label the warning falls back to the address, printed without its port.
  auto sock = bind_udp_on_interface({999'999, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
  const std::string err = notices.take();
  ASSERT_TRUE(sock);
  EXPECT_EQ(err.find("[multiconnect] egress pin failed for 127.0.0.1 ("), 0u) << err;
}

TEST(UdpSocket, PrepareRefusesASocketThatCannotBeNonBlockingAndClosesIt) {
  Runtime rt(1);
  const int fd = ::open("/", O_PATH | O_CLOEXEC);  // F_SETFL is refused on path descriptors
  ASSERT_GE(fd, 0);
  // The socket is moved in, so the callee has to close it on failure as well.
  auto endpoint = prepare_udp_socket(rt.executor(), UdpSocket(fd));
  ASSERT_FALSE(endpoint);
  EXPECT_FALSE(endpoint.error().message.empty());
  // Asking for the flags of a closed descriptor fails with EBADF, which proves the close. Nothing
  // may open a descriptor in between, or the number could be in use again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(UdpSocket, EndpointWithoutInterfaceIsDualStack) {
  Runtime rt(1);
  auto endpoint = make_quic_endpoint(rt.executor());
  ASSERT_TRUE(endpoint) << endpoint.error().message;
  EXPECT_EQ((*endpoint)->local_address().family(), AF_INET6);
  // Port 0 was replaced by the one the kernel assigned, so the endpoint reports its real address.
  EXPECT_NE((*endpoint)->local_address().port(), 0);
}

TEST(UdpSocket, EndpointFallsBackToIpv4WithoutIpv6) {
  Runtime rt(1);
  // The refusal applies to the sandboxed thread only, so the endpoint has to be created inside the
  // body that runs there.
  const int family = on_sandboxed_thread(refuse_ipv6_sockets, [&] {
    auto endpoint = make_quic_endpoint(rt.executor());
    EXPECT_TRUE(endpoint) << endpoint.error().message;
    // AF_UNSPEC stands for a failed endpoint. It avoids reading an empty result and makes the
    // comparison below fail.
    return endpoint ? (*endpoint)->local_address().family() : AF_UNSPEC;
  });
  EXPECT_EQ(family, AF_INET);
}

// A bound IPv4 loopback socket for `SOCK_DGRAM` tests; `address` gets where it listens.
UdpSocket loopback_udp(SocketAddress& address) {
  UdpSocket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // The zeroed port asks the kernel for a free one; getsockname then overwrites the structure with
  // the address really bound.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(sock.fd(), reinterpret_cast<const sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&a), &len);
  address = SocketAddress(reinterpret_cast<const sockaddr*>(&a), len);
  return sock;
}

// A run of datagrams handed over in one call arrives as the datagrams it holds, whether the system
// segments it (UDP_SEGMENT), refuses to (a socket without UDP checksums, where the run goes out
// by sendmmsg instead, and the socket keeps taking runs), or segmentation is off. The run is
// longer than one call may carry (64 datagrams).
TEST(UdpSocket, RunsOfDatagramsArriveAsTheirDatagrams) {
  // The last column is the limit expected after the run has been sent. It stays 64 when
  // segmentation was refused, so one refusal does not lower it.
  const struct {
    const char* name;
    bool gso;
    bool refuse_segmentation;
    std::size_t max_segments;
  } cases[] = {{"segmented", true, false, 64}, {"segmentation refused", true, true, 64}, {"one by one", false, false, 1}};
  // 70 full datagrams and a short one make 7037 bytes in 71 datagrams, which takes one call of 64
  // and another of 7.
  constexpr std::size_t SEGMENT = 100, COUNT = 70, LAST = 37;
  std::vector<std::uint8_t> run;
  // Each datagram is filled with its own index, so a lost, reordered or wrongly cut one is
  // recognised by its content.
  for (std::size_t i = 0; i < COUNT; ++i) run.insert(run.end(), SEGMENT, static_cast<std::uint8_t>(i));
  run.insert(run.end(), LAST, static_cast<std::uint8_t>(COUNT));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    SocketAddress to, from;
    UdpSocket receiver = loopback_udp(to);
    UdpSocket sender = loopback_udp(from);
    if (c.refuse_segmentation) {
      const int on = 1;
      ASSERT_EQ(::setsockopt(sender.fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);
    }
    auto socket = make_udp_datagram_socket(io.get_executor(), std::move(sender), c.gso);
    ASSERT_TRUE(socket) << socket.error().message;
    // A false result means there was no error to report.
    EXPECT_FALSE((*socket)->try_send(to, {}, run, SEGMENT));
    EXPECT_EQ((*socket)->max_segments(), c.max_segments);
    for (std::size_t i = 0; i <= COUNT; ++i) {
      // Twice the segment size, so that two datagrams merged into one would show as more than 100
      // bytes instead of being cut to fit.
      std::uint8_t got[2 * SEGMENT];
      // Loopback has queued the datagrams by the time the send returns, so there is no need to
      // wait, and a missing one fails at once instead of blocking.
      const ssize_t n = ::recv(receiver.fd(), got, sizeof got, MSG_DONTWAIT);
      ASSERT_EQ(n, static_cast<ssize_t>(i < COUNT ? SEGMENT : LAST)) << "datagram " << i;
      EXPECT_TRUE(std::all_of(got, got + n, [&](std::uint8_t b) { return b == i; })) << "datagram " << i;
    }
    std::uint8_t extra[1];
    // The queue must now be empty; a further datagram would mean that something was sent twice or
    // split.
    EXPECT_LT(::recv(receiver.fd(), extra, sizeof extra, MSG_DONTWAIT), 0);
  }
}

// The index of the interface of the receiving namespace a datagram arrived on (0: none arrived).
unsigned arrival_interface(int fd) {
  char data[16];
  // The control buffer is read through cmsghdr pointers and needs that type's alignment, which a
  // plain char array does not guarantee.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
  iovec iov{data, sizeof data};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Waits for a datagram until the receive timeout set on the socket expires, then returns 0. Real
  // interface indexes start at 1.
  if (::recvmsg(fd, &msg, 0) < 0) return 0;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because the payload of a control message need not be aligned for in_pktinfo.
      std::memcpy(&info, CMSG_DATA(cm), sizeof info);
      return static_cast<unsigned>(info.ipi_ifindex);
    }
  }
  return 0;
}

TEST(UdpSocket, PinnedSocketLeavesThroughItsInterfaceAgainstTheDefaultRoute) {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NetNamespaces ns;
  const std::string a = ns.add("pa");
  const std::string b = ns.add("pb");
  const auto [a1, b1] = ns.link(a, "10.99.1.1/24", b, "10.99.1.2/24");
  const auto [a2, b2] = ns.link(a, "10.99.2.1/24", b, "10.99.2.2/24");
  // The target address sits on the loopback of the receiving namespace and outside both link
  // subnets. It can be reached over either link, so the choice of route decides which one is used.
  ASSERT_TRUE(ns.exec(b, {"ip", "addr", "add", "10.99.3.3/32", "dev", "lo"}).exit_code == 0);
  ASSERT_TRUE(ns.exec(a, {"ip", "route", "add", "default", "via", "10.99.1.2"}).exit_code == 0);
  // The higher metric makes this the second choice, so unpinned traffic takes the first link. It
  // still gives the second link a gateway for traffic pinned to it.
  ASSERT_TRUE(ns.exec(a, {"ip", "route", "add", "default", "via", "10.99.2.2", "metric", "100"}).exit_code == 0);

  // A socket stays in the namespace where it was created while its descriptor is valid in the
  // whole process, so the test thread can read from it later.
  const int receiver = on_sandboxed_thread([&] { return enter_netns(b); }, [] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Limits the wait to five seconds, so a lost datagram fails the test instead of hanging it.
    const timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const auto addr = *SocketAddress::parse("10.99.3.3", 47000);
    return ::bind(fd, addr.data(), addr.size()) == 0 ? fd : -1;
  });
  ASSERT_GE(receiver, 0);
  // Interface indexes belong to a namespace. These are looked up on the receiving side because the
  // packet information carries that side's numbers.
  const auto [index_b1, index_b2] = on_sandboxed_thread([&] { return enter_netns(b); }, [&] {
    return std::pair<unsigned, unsigned>(if_nametoindex(b1.c_str()), if_nametoindex(b2.c_str()));
  });
  const auto send_from_a = [&](std::optional<std::string> pin_to) {
    return on_sandboxed_thread([&] { return enter_netns(a); }, [&] {
      LocalInterface local{std::nullopt, pin_to, SocketAddress::ipv4_any()};
      // Looked up on the sandboxed thread, since the name exists only in the sending namespace.
      if (pin_to) local.index = if_nametoindex(pin_to->c_str());
      auto sock = bind_udp_on_interface(local);
      if (!sock) return false;
      const auto to = *SocketAddress::parse("10.99.3.3", 47000);
      return ::sendto(sock->fd(), "x", 1, 0, to.data(), to.size()) == 1;
    });
  };
  // Each send is followed by its receive, so the two datagrams cannot be confused with one
  // another.
  ASSERT_TRUE(send_from_a(std::nullopt));
  EXPECT_EQ(arrival_interface(receiver), index_b1);  // the default route
  ASSERT_TRUE(send_from_a(a2));
  EXPECT_EQ(arrival_interface(receiver), index_b2);  // the pinned interface
  ::close(receiver);
}

}  // namespace
}  // namespace quarn
