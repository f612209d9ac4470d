/*
 * Exercises the loopback QUIC measurement over real sockets on a four-thread runtime. One test
 * checks the time clamp, one a complete run and one a peer that stays silent. The last two hand
 * callbacks in through LoopbackOptions that write to the test's own locals, so run_on has to block
 * until its coroutine is done.
 */
#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "agent/bench/benchmark.hpp"
#include "agent/receive/tests/receive_rig.hpp"
#include "transport/quic_endpoint.hpp"
#include "transport/udp_socket.hpp"

namespace quarn {
namespace {

using quarn::testing::await_condition;
using quarn::testing::run_on;

TEST(LoopbackQuicTest, MeasuringTimeIsClampedToOneToTwentySeconds) {
  EXPECT_EQ(loopback_measure_secs(0), 1u);
  EXPECT_EQ(loopback_measure_secs(1), 1u);
  EXPECT_EQ(loopback_measure_secs(3), 3u);
  EXPECT_EQ(loopback_measure_secs(20), 20u);
  EXPECT_EQ(loopback_measure_secs(60), 20u);
}

TEST(LoopbackQuicTest, RateCountsOnlyBytesInsideTheWindow) {
  Runtime rt(4);
  std::uint64_t before = 0;
  std::uint64_t after = 0;
  double secs = 0;
  // Starts as a failure, so a coroutine that never ran cannot pass the ASSERT below. The timeout
  // test starts from a success for the same reason.
  Result<double> rate = fail(ErrorKind::Other, "not run");
  LoopbackOptions options;
  options.on_window = [&](std::uint64_t b, std::uint64_t a, double s) {
    before = b;
    after = a;
    secs = s;
  };
  run_on(rt, [&]() -> boost::asio::awaitable<void> { rate = co_await loopback_quic_diagnostic(1, options); }());
  ASSERT_TRUE(rate) << rate.error().message;
  EXPECT_GT(*rate, 0.0);
  EXPECT_GE(secs, 1.0);
  EXPECT_GT(after, before);
  // Exact equality of doubles works here because both sides divide the same numbers: the callback
  // has to report the very values the rate is made from.
  EXPECT_EQ(*rate, static_cast<double>(after - before) / secs);
}

TEST(LoopbackQuicTest, UnansweredHandshakeTimesOutAndReleasesTheEndpoints) {
  Runtime rt(4);
  // A bound socket that never answers stands in for an unreachable server.
  auto silent = bind_udp_on_interface({std::nullopt, std::nullopt, *SocketAddress::parse("127.0.0.1", 0)});
  ASSERT_TRUE(silent) << silent.error().message;
  // Binding to port 0 left the choice to the kernel, so the real address is read back before it
  // can be dialled.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(::getsockname(silent->fd(), reinterpret_cast<sockaddr*>(&ss), &len), 0);

  // Weak pointers, because a strong one held here would itself keep the endpoints alive.
  std::weak_ptr<QuicEndpoint> server;
  std::weak_ptr<QuicEndpoint> client;
  LoopbackOptions options;
  options.handshake_limit = std::chrono::milliseconds(400);
  options.dial_instead = SocketAddress(reinterpret_cast<sockaddr*>(&ss), len);
  options.on_endpoints = [&](std::weak_ptr<QuicEndpoint> s, std::weak_ptr<QuicEndpoint> c) {
    server = std::move(s);
    client = std::move(c);
  };
  Result<double> rate = 0.0;
  bool released = false;
  run_on(rt, [&]() -> boost::asio::awaitable<void> {
    rate = co_await loopback_quic_diagnostic(3, options);
    // Polls from within the runtime, so an endpoint let go shortly after the diagnostic returns
    // still counts as released.
    released = co_await await_condition([&] { return server.expired() && client.expired(); },
                                        std::chrono::seconds(60));
  }());
  ASSERT_FALSE(rate);
  EXPECT_EQ(rate.error().message, "connect: timeout");
  EXPECT_TRUE(released);
}

}  // namespace
}  // namespace quarn
