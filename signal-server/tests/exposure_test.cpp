// The hub against clients that do not play along: connections that send nothing, half a header or
// nothing more after a kept-alive answer; connections over the caps, counted from the accept on;
// signalling sessions that go silent.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/tests/hub_child.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using testing::connect_loopback;
using testing::eventually;
using testing::RawWs;
using testing::WsHub;

using namespace std::chrono_literals;

// The tests hold thousands of sockets at both ends in this one process.
void raise_fd_limit() {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// No caps and no shedding: every connection reaches its own handling, however fast they come.
HubConfig uncapped() {
  HubConfig c;
  c.max_conns = 0;
  c.max_conns_per_ip = 0;
  c.admission_per_thread = 0;
  return c;
}

void send_text(int fd, std::string_view text) { ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size())); }

// A TCP connection to 127.0.0.1:port from the loopback address `from` (127.x.y.z).
int connect_from(std::uint16_t port, const char* from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, from, &local.sin_addr);
  sockaddr_in hub{};
  hub.sin_family = AF_INET;
  hub.sin_port = htons(port);
  hub.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&hub), sizeof hub) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what the hub sends until it ends the stream; the bytes, or none after 20 s.
std::optional<std::string> read_to_end(int fd) {
  std::string got;
  char buf[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return std::nullopt;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

// Waits until the hub has ended every one of the connections (end of stream or reset), reading
// and dropping whatever it answers first. False when some are still open at the deadline.
bool hub_closes_all(const std::vector<int>& fds, std::chrono::seconds limit) {
  std::vector<bool> open(fds.size(), true);
  std::size_t left = fds.size();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (left > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i)
      if (open[i]) {
        polls.push_back({fds[i], POLLIN, 0});
        which.push_back(i);
      }
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < polls.size(); ++k) {
      if (polls[k].revents == 0) continue;
      const auto n = ::recv(polls[k].fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
      open[which[k]] = false;
      --left;
    }
  }
  return left == 0;
}

class Connections {
 public:
  ~Connections() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
};

// Idle connections are closed at the header limit on the connection's own strand; before that was
// so, the close raced a reply written from another thread and the hub died of it.
TEST(HostileClients, SilentHalfHeaderAndIdleKeptAliveConnectionsEndWithoutHarm) {
  raise_fd_limit();
  WsHub hub(uncapped(), {}, {}, ServeOptions{1000ms});
  Connections silent, half, kept;
  for (int i = 0; i < 1000; ++i) silent.fds.push_back(connect_loopback(hub.port));
  for (int i = 0; i < 1000; ++i) {
    half.fds.push_back(connect_loopback(hub.port));
    send_text(half.fds.back(), "GET /ws HTTP/1.1\r\nHost: hub\r\nUpgr");
  }
  for (int i = 0; i < 200; ++i) {
    kept.fds.push_back(connect_loopback(hub.port));
    send_text(kept.fds.back(), "GET /nowhere HTTP/1.1\r\nHost: hub\r\n\r\n");
  }
  for (const auto* set : {&silent, &half, &kept})
    for (int fd : set->fds) ASSERT_GE(fd, 0);

  EXPECT_TRUE(hub_closes_all(silent.fds, 120s));
  EXPECT_TRUE(hub_closes_all(half.fds, 120s));
  EXPECT_TRUE(hub_closes_all(kept.fds, 120s));

  // Still serving: an answer, and two fresh clients pair.
  EXPECT_THAT(testing::http_get(hub.port, "/nowhere"), HasSubstr("HTTP/1.1 404"));
  RawWs a(hub.port), b(hub.port);
  ASSERT_EQ(a.status, 101);
  ASSERT_EQ(b.status, 101);
  EXPECT_TRUE(testing::seat_pair(a, b, "after-the-storm"));
}

TEST(HostileClients, PerAddressCapCountsPlainConnectionsFromTheAccept) {
  WsHub hub(HubConfig{});  // the default caps: 10000 in all, 64 per address
  Connections held;
  for (int i = 0; i < 64; ++i) held.fds.push_back(connect_from(hub.port, "127.0.0.1"));
  for (int fd : held.fds) ASSERT_GE(fd, 0);
  // One answered request shows the hub has taken all 64 before the next ones come.
  send_text(held.fds.back(), "GET /nowhere HTTP/1.1\r\nHost: hub\r\n\r\n");
  pollfd p{held.fds.back(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);

  // The 65th: a plain request is answered 503, an upgrade gets the switch, the busy frame, a close.
  const int plain = connect_from(hub.port, "127.0.0.1");
  ASSERT_GE(plain, 0);
  send_text(plain, "GET /nowhere HTTP/1.1\r\nHost: hub\r\n\r\n");
  const auto answer = read_to_end(plain);
  ::close(plain);
  ASSERT_TRUE(answer);
  EXPECT_THAT(*answer, HasSubstr("HTTP/1.1 503"));
  EXPECT_THAT(*answer, HasSubstr("server busy: connection limit reached"));
  {
    RawWs ws(hub.port);
    expect_busy(ws);
  }
  EXPECT_EQ(hub.state->conn_count.load(), 0u);  // refused before any session was counted

  // Another address is admitted meanwhile; once one of the 64 ends, the first address is again.
  const int other = connect_from(hub.port, "127.0.0.2");
  ASSERT_GE(other, 0);
  send_text(other, "GET /nowhere HTTP/1.1\r\nHost: hub\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(read_to_end(other).value_or(""), HasSubstr("HTTP/1.1 404"));
  ::close(other);
  ::close(held.fds.front());
  held.fds.erase(held.fds.begin());
  ASSERT_TRUE(eventually([&] {
    RawWs again(hub.port);
    return again.status == 101 && testing::frames_until_handled(again).empty();
  }));
}

TEST(HostileClients, TotalCapCountsPlainConnectionsOfEveryAddress) {
  HubConfig c;
  c.max_conns = 3;
  WsHub hub(c);
  Connections held;
  for (const char* from : {"127.0.0.1", "127.0.0.2", "127.0.0.3"}) held.fds.push_back(connect_from(hub.port, from));
  for (int fd : held.fds) {
    ASSERT_GE(fd, 0);
    send_text(fd, "GET /nowhere HTTP/1.1\r\nHost: hub\r\n\r\n");
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
  }
  const int fourth = connect_from(hub.port, "127.0.0.4");
  ASSERT_GE(fourth, 0);
  send_text(fourth, "GET /nowhere HTTP/1.1\r\nHost: hub\r\n\r\n");
  EXPECT_THAT(read_to_end(fourth).value_or(""), HasSubstr("HTTP/1.1 503"));
  ::close(fourth);
}

TEST(HostileClients, ATrustedProxyIsCountedOnlyInTheTotal) {
  HubConfig c;
  c.max_conns_per_ip = 2;
  c.trust_proxy = true;
  WsHub hub(c);
  // Three sessions through one proxy address, for three clients: the per-address cap looks at the
  // forwarded addresses, so all three are admitted.
  std::vector<std::unique_ptr<RawWs>> clients;
  for (const char* ip : {"203.0.113.1", "203.0.113.2", "203.0.113.3"}) {
    clients.push_back(std::make_unique<RawWs>(hub.port, std::string("X-Forwarded-For: ") + ip + "\r\n"));
    ASSERT_EQ(clients.back()->status, 101);
    EXPECT_TRUE(testing::frames_until_handled(*clients.back()).empty());
  }
  EXPECT_EQ(hub.state->conn_count.load(), 3u);
}

TEST(HostileClients, OverCapConnectionsAreAnsweredOnlyUpToABound) {
  raise_fd_limit();
  HubConfig c;
  c.max_conns_per_ip = 1;
  c.admission_per_thread = 0;  // the burst below is the caps' to answer, never shed
  WsHub hub(c);
  Connections held, waiting;
  held.fds.push_back(connect_loopback(hub.port));
  send_text(held.fds.back(), "GET /nowhere HTTP/1.1\r\nHost: hub\r\n\r\n");
  pollfd p{held.fds.back(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  // Over-cap connections that send nothing each wait a few seconds for their header; while 256
  // wait, a further one is closed without an answer.
  for (int i = 0; i < 256; ++i) waiting.fds.push_back(connect_loopback(hub.port));
  const int late = connect_loopback(hub.port);
  ASSERT_GE(late, 0);
  send_text(late, "GET /nowhere HTTP/1.1\r\nHost: hub\r\n\r\n");
  EXPECT_EQ(read_to_end(late).value_or("(timeout)"), "");
  ::close(late);
  // Once they have timed out, an over-cap request is answered again.
  EXPECT_TRUE(hub_closes_all(waiting.fds, 60s));
  ASSERT_TRUE(eventually([&] {
    const int fd = connect_loopback(hub.port);
    send_text(fd, "GET /nowhere HTTP/1.1\r\nHost: hub\r\n\r\n");
    const auto answer = read_to_end(fd).value_or("");
    ::close(fd);
    return answer.find("HTTP/1.1 503") != std::string::npos;
  }));
}

// A session that answers nothing, not even a ping, is closed and frees its slot; one that answers
// the pings stays however long it says nothing else.
TEST(HostileClients, SilentSessionsAreClosedAfterAnUnansweredPing) {
  WsHub hub(uncapped(), {}, {}, ServeOptions{}, 2000ms);
  RawWs mute(hub.port);
  RawWs polite(hub.port);
  ASSERT_EQ(mute.status, 101);
  ASSERT_EQ(polite.status, 101);
  EXPECT_TRUE(testing::frames_until_handled(polite).empty());
  EXPECT_TRUE(testing::frames_until_handled(mute).empty());

  int pings = 0;
  while (pings < 4) {
    auto f = polite.read();
    ASSERT_TRUE(f);
    ASSERT_EQ(f->opcode, 9) << f->payload;
    polite.send_frame(10, f->payload);
    ++pings;
  }
  // The mute one saw a ping, then the end.
  auto first = mute.read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->opcode, 9);
  EXPECT_TRUE(mute.reaches_end());
  ASSERT_TRUE(eventually([&] { return hub.state->conn_count.load() == 1; }));
  EXPECT_TRUE(testing::frames_until_handled(polite).empty());
}

}  // namespace
}  // namespace quarn::hub
