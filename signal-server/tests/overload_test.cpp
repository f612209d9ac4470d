// The real hub program offered more new connections than its task thread can start: each is
// upgraded or shed with a 503 that says when to come back (never reset, never left unanswered),
// sessions already seated go on being served meanwhile, and the hub pairs newcomers afterwards.
#include <poll.h>
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/tests/hub_child.hpp"
#include "signal-server/tests/ws_fixture.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using testing::HubChild;
using testing::RawWs;

using namespace std::chrono_literals;

constexpr std::string_view UPGRADE =
    "GET /ws HTTP/1.1\r\nHost: hub\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

// Reads until the answer's header is whole and, for a refusal, until the hub ends the stream; the
// bytes, or none on a reset or after 60 s of silence.
std::optional<std::string> read_answer(int fd) {
  std::string got;
  char buf[4096];
  while (true) {
    const auto end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.starts_with("HTTP/1.1 101")) return got;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) return std::nullopt;
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    if (n == 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(HubOverload, AFloodOfConnectsIsUpgradedOrShedWhileSeatedSessionsAreServed) {
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
  // One task thread that may have two new connections waiting to start.
  HubChild hub({"-addr", "127.0.0.1:0", "-max-conns", "0", "-max-conns-per-ip", "0"},
               {{"QUARN_WORKER_THREADS", "1"}, {"QUARN_HUB_ADMISSION", "2"}});
  const auto port = testing::banner_port(hub.wait_for_err("quarn-signal: auth"));
  ASSERT_TRUE(port);

  RawWs a(*port), b(*port);
  ASSERT_EQ(a.status, 101);
  ASSERT_EQ(b.status, 101);
  ASSERT_TRUE(testing::seat_pair(a, b, "before-the-flood"));

  // Every connection first, then every upgrade request at once.
  constexpr int FLOOD = 600;
  std::vector<int> fds;
  for (int i = 0; i < FLOOD; ++i) {
    fds.push_back(testing::connect_loopback(*port));
    ASSERT_GE(fds.back(), 0) << i;
  }
  for (int fd : fds) ASSERT_EQ(::send(fd, UPGRADE.data(), UPGRADE.size(), MSG_NOSIGNAL), static_cast<ssize_t>(UPGRADE.size()));

  // While the hub works through them, the seated pair's messages still go across.
  const std::string during = R"({"type":"candidate","code":"before-the-flood","payload":{"candidate":"during"}})";
  a.text(during);
  const auto forwarded = b.read_data();
  ASSERT_TRUE(forwarded);
  EXPECT_EQ(forwarded->payload, during);

  int upgraded = 0, shed = 0;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const auto answer = read_answer(fds[i]);
    ASSERT_TRUE(answer) << "connection " << i << " was reset or not answered";
    if (answer->starts_with("HTTP/1.1 101")) {
      ++upgraded;
    } else {
      ++shed;
      EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n")) << i;
      EXPECT_THAT(*answer, HasSubstr("\r\nRetry-After: 1\r\n")) << i;
      EXPECT_THAT(*answer, ::testing::EndsWith("\r\n\r\nserver busy, try again")) << i;
    }
    ::close(fds[i]);
  }
  // The first of the flood finds nothing waiting; how many more are shed is the machine's to say.
  EXPECT_GE(upgraded, 1);
  RecordProperty("upgraded", upgraded);
  RecordProperty("shed", shed);

  const std::string after = R"({"type":"candidate","code":"before-the-flood","payload":{"candidate":"after"}})";
  b.text(after);
  const auto back = a.read_data();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->payload, after);
  RawWs c(*port), d(*port);
  ASSERT_EQ(c.status, 101);
  ASSERT_EQ(d.status, 101);
  EXPECT_TRUE(testing::seat_pair(c, d, "after-the-flood"));
  EXPECT_TRUE(hub.running());
}

}  // namespace
}  // namespace quarn::hub
