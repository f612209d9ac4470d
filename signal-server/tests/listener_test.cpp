#include "signal-server/http/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "signal-server/tests/hub_child.hpp"
#include "tests/support/ports.hpp"

namespace quarn::hub {
namespace {

bool connects(std::uint16_t port, bool v6) {
  const int fd = testing::connect_loopback(port, v6);
  if (fd >= 0) close(fd);
  return fd >= 0;
}

TEST(BindTcpListener, PortOnlyIsDualStack) {
  auto l = bind_tcp_listener(":0");
  ASSERT_TRUE(l) << l.error().message;
  auto a = l->local_addr();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->ip.is_v6());
  EXPECT_NE(a->port, 0);
  EXPECT_EQ(bound_address_text(*l, ":0"), "[::]:" + std::to_string(a->port));
  EXPECT_TRUE(connects(a->port, false));
  EXPECT_TRUE(connects(a->port, true));
}

TEST(BindTcpListener, PlusSignedPort) {
  const auto port = quarn::testing::free_tcp_port();
  auto l = bind_tcp_listener(":+" + std::to_string(port));
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_EQ(l->local_addr()->port, port);
}

TEST(BindTcpListener, BadPorts) {
  for (std::string addr : {":", ":-1", ":web", ":65536", ":80x", ":+", ": 80", ":++80"}) {
    auto l = bind_tcp_listener(addr);
    ASSERT_FALSE(l) << addr;
    EXPECT_EQ(l.error().kind, ErrorKind::Invalid);
    EXPECT_EQ(l.error().message, "bad port in bind address \"" + addr + "\"");
  }
}

TEST(BindTcpListener, LiteralAddresses) {
  auto v4 = bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(v4) << v4.error().message;
  EXPECT_EQ(v4->local_addr()->ip.to_string(), "127.0.0.1");

  // [::] in this form is IPv6 only: it leaves the IPv4 side of its port free, so an IPv4 socket can
  // bind it. (A connect test would be fooled by another test's IPv4 listener on the same port.) A
  // bind can still fail because someone else holds that IPv4 port, so a few ports are tried.
  bool v4_side_free = false;
  for (int attempt = 0; attempt < 20 && !v4_side_free; ++attempt) {
    auto v6 = bind_tcp_listener("[::]:0");
    ASSERT_TRUE(v6) << v6.error().message;
    const auto port = v6->local_addr()->port;
    EXPECT_TRUE(connects(port, true));
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    v4_side_free = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
  }
  EXPECT_TRUE(v4_side_free);
}

TEST(BindTcpListener, TakenPortGivesTheSystemError) {
  auto first = bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(first);
  auto second = bind_tcp_listener("127.0.0.1:" + std::to_string(first->local_addr()->port));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "Address already in use (os error 98)");
}

TEST(BindTcpListener, ResolverSeam) {
  std::vector<std::string> asked;
  const auto failing = [&](const std::string& host, std::uint16_t) -> Result<std::vector<SocketAddr>> {
    asked.push_back(host);
    return fail(ErrorKind::Io, "failed to lookup address information: Name or service not known");
  };
  auto l = bind_tcp_listener("hub.invalid:9000", failing);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message, "failed to lookup address information: Name or service not known");
  EXPECT_EQ(asked, std::vector<std::string>{"hub.invalid"});

  const auto empty = [](const std::string&, std::uint16_t) -> Result<std::vector<SocketAddr>> {
    return std::vector<SocketAddr>{};
  };
  auto none = bind_tcp_listener("nothing.invalid:9000", empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "could not resolve to any address");

  // The first candidate that binds wins: a taken port is passed over.
  auto taken = bind_tcp_listener("127.0.0.1:0");
  ASSERT_TRUE(taken);
  const auto port = taken->local_addr()->port;
  const auto two = [&](const std::string&, std::uint16_t p) -> Result<std::vector<SocketAddr>> {
    return std::vector<SocketAddr>{{*IpAddr::parse("127.0.0.1"), port}, {*IpAddr::parse("::1"), p}};
  };
  auto second = bind_tcp_listener("localhost:0", two);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(second->local_addr()->ip.to_string(), "::1");

  EXPECT_EQ(bind_tcp_listener("localhost", empty).error().message, "invalid socket address");
  EXPECT_EQ(bind_tcp_listener("localhost:http", empty).error().message, "invalid port value");
}

// The kernel's largest listen backlog.
unsigned system_backlog_max() {
  std::ifstream f("/proc/sys/net/core/somaxconn");
  unsigned v = 0;
  f >> v;
  return v;
}

// A listening socket's backlog as the kernel holds it (TCP_INFO reports it in tcpi_sacked).
unsigned listen_backlog(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_sacked;
}

TEST(BindTcpListener, EveryFormListensWithTheSystemBacklog) {
  const auto resolved = [](const std::string&, std::uint16_t p) -> Result<std::vector<SocketAddr>> {
    return std::vector<SocketAddr>{{*IpAddr::parse("127.0.0.1"), p}};
  };
  const auto max = system_backlog_max();
  ASSERT_GT(max, 0u);
  for (std::string addr : {":0", "127.0.0.1:0", "[::1]:0", "localhost:0"}) {
    auto l = bind_tcp_listener(addr, resolved);
    ASSERT_TRUE(l) << addr << ": " << l.error().message;
    EXPECT_EQ(listen_backlog(l->fd()), max) << addr;
  }
}

// A hub that goes away while a client is connected leaves that connection in TIME_WAIT on the
// hub's side; the next hub must still bind the address at once.
TEST(BindTcpListener, EveryFormBindsAgainOverTimeWait) {
  for (std::string addr : {"127.0.0.1:", "[::1]:", ":"}) {
    std::uint16_t port = 0;
    {
      auto first = bind_tcp_listener(addr + "0");
      ASSERT_TRUE(first) << addr << first.error().message;
      port = first->local_addr()->port;
      const int client = testing::connect_loopback(port, addr == "[::1]:");
      ASSERT_GE(client, 0);
      pollfd p{first->fd(), POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 20000), 1);
      const int served = accept(first->fd(), nullptr, nullptr);
      ASSERT_GE(served, 0);
      close(served);  // the hub's side closes first and keeps the TIME_WAIT
      char byte;
      EXPECT_EQ(read(client, &byte, 1), 0);
      close(client);
    }
    auto again = bind_tcp_listener(addr + std::to_string(port));
    EXPECT_TRUE(again) << addr << port << ": " << again.error().message;
  }
}

TEST(BindTcpListener, SystemResolverHandlesLocalhost) {
  // localhost comes from /etc/hosts; nothing leaves the machine.
  auto l = bind_tcp_listener("localhost:0");
  ASSERT_TRUE(l) << l.error().message;
  EXPECT_TRUE(l->local_addr()->ip.to_string() == "127.0.0.1" || l->local_addr()->ip.to_string() == "::1");
}

TEST(BindTcpListener, SocketIsNonBlockingAndCloseOnExec) {
  auto l = bind_tcp_listener(":0");
  ASSERT_TRUE(l);
  EXPECT_TRUE(fcntl(l->fd(), F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(fcntl(l->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace quarn::hub
