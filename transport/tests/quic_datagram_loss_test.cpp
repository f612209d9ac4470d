// The datagram plane of a QUIC connection over a lossy path: a flood of datagrams must keep
// leaving the sender while packets (datagrams, acknowledgements, probes) are lost both ways.

#include <chrono>
#include <functional>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "tests/support/netns.hpp"
#include "tests/support/thread_sandbox.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

using namespace quarn::testing;
using namespace std::chrono_literals;

constexpr std::size_t FLOOD = 20000;
constexpr std::size_t DATAGRAM = 1000;

struct LossyPair : QuicEnds {
  std::shared_ptr<ControlledSocket::Switches> client_sw = std::make_shared<ControlledSocket::Switches>();
  std::shared_ptr<ControlledSocket::Switches> server_sw = std::make_shared<ControlledSocket::Switches>();

  // Both ends on one loopback: the test's lossy sockets, or plain sockets made by `make_socket`.
  bool connect(const std::function<std::unique_ptr<DatagramSocket>()>& make_socket = {}) {
    auto socket = [&](auto& sw) -> std::unique_ptr<DatagramSocket> {
      if (make_socket) return make_socket();
      return std::make_unique<ControlledSocket>(loopback_socket(rt), sw);
    };
    return connect_over(socket(server_sw), socket(client_sw));
  }
};

asio::awaitable<void> flood(std::shared_ptr<QuicConnection> conn, std::shared_ptr<std::promise<std::string>> done) {
  std::vector<std::uint8_t> payload(DATAGRAM, 0x5a);
  for (std::size_t i = 0; i < FLOOD; ++i) {
    auto sent = co_await conn->send_datagram(payload);
    if (!sent) {
      done->set_value(sent.error().message);
      co_return;
    }
  }
  done->set_value("");
}

asio::awaitable<void> drain(std::shared_ptr<QuicConnection> conn, std::shared_ptr<std::atomic<std::size_t>> count) {
  for (;;) {
    auto got = co_await conn->read_datagram();
    if (!got) co_return;
    count->fetch_add(1);
  }
}

// Floods the server with datagrams and expects every one to leave the client.
void flood_and_expect_all_sent(LossyPair& p) {
  auto received = std::make_shared<std::atomic<std::size_t>>(0);
  asio::co_spawn(p.rt.executor(), drain(p.server, received), asio::detached);
  auto done = std::make_shared<std::promise<std::string>>();
  auto finished = done->get_future();
  asio::co_spawn(p.rt.executor(), flood(p.client, done), asio::detached);
  ASSERT_EQ(finished.wait_for(120s), std::future_status::ready) << "datagram sending stalled";
  EXPECT_EQ(finished.get(), "");
  EXPECT_GT(received->load(), 0u);
}

// 5% of packets lost in each direction, datagrams, acknowledgements and probes alike: every datagram
// of a flood far larger than the send buffer leaves the sender (the congestion window reopens as
// losses are declared), under each controller, as each meets a loss in its own way.
TEST(QuicDatagramLoss, FloodKeepsGoingUnderRandomLoss) {
  for (const auto cc : {CongestionControl::Bbr, CongestionControl::Cubic, CongestionControl::Bbr3}) {
    SCOPED_TRACE(static_cast<int>(cc));
    LossyPair p;
    p.congestion = cc;
    ASSERT_TRUE(p.connect());
    p.client_sw->loss_percent = 5;
    p.server_sw->loss_percent = 5;
    flood_and_expect_all_sent(p);
  }
}

// The same through the kernel: both ends inside a namespace of our own whose input drops about 5% of
// UDP packets at random.
TEST(QuicDatagramLoss, FloodKeepsGoingThroughARandomDropRule) {
  if (auto why = NetNamespaces::unavailable_reason(); !why.empty()) GTEST_SKIP() << why;
  NetNamespaces nets;
  const std::string ns = nets.add("dgram");
  ASSERT_EQ(nets.exec(ns, {"nft", "add", "table", "inet", "loss"}).exit_code, 0);
  ASSERT_EQ(nets.exec(ns, {"nft", "add", "chain", "inet", "loss", "in", "{ type filter hook input priority 0; }"}).exit_code,
            0);
  LossyPair p;
  auto in_ns = [&] { return enter_netns(ns); };
  ASSERT_TRUE(p.connect([&] { return on_sandboxed_thread(in_ns, [&] { return loopback_socket(p.rt); }); }));
  // The handshake ran clean; from here on every UDP packet may be lost.
  ASSERT_EQ(nets.exec(ns, {"nft", "add", "rule", "inet", "loss", "in", "meta", "l4proto", "udp", "numgen", "random",
                           "mod", "100", "<", "5", "drop"})
                .exit_code,
            0);
  flood_and_expect_all_sent(p);
}

}  // namespace
}  // namespace quarn
