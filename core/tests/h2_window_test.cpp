// The adaptive HTTP/2 window on synthetic samples: bytes per PING round trip against the window.

#include "core/detail/h2_window.hpp"

#include <gtest/gtest.h>

namespace quarn::http::detail {
namespace {

using namespace std::chrono_literals;
using Clock = BdpEstimator::Clock;

struct Step {
  std::vector<std::size_t> data;  // frames of one round trip
  std::optional<H2Windows> grown;
};

TEST(BdpEstimator, GrowsWhenASampleFillsMoreThanHalfTheWindow) {
  const Step steps[] = {
      {{16384, 10000}, std::nullopt},                     // 26,384 of 65,535
      {{16384, 16383}, std::nullopt},                     // 32,767: not more than half
      {{16384, 16384}, H2Windows{65536, 262144}},         // 32,768: twice the sample
      {{16384, 16384, 16384}, H2Windows{98304, 393216}},  // 49,152
      {{30000, 19152}, std::nullopt},                     // 49,152 of 98,304: half, no more
      {{60000}, H2Windows{120000, 480000}},
      {{120000, 120000}, H2Windows{480000, 1920000}},     // a sample past the window
      {{}, std::nullopt},                                 // a PING with no data after it
  };
  BdpEstimator e;
  EXPECT_EQ(e.windows(), H2_ADAPTIVE_START);
  Clock::time_point t{};
  for (const auto& step : steps) {
    t += 10ms;
    bool pinged = false;
    for (std::size_t i = 0; i < step.data.size(); ++i) {
      const bool ping = e.on_data(step.data[i], 0, t);
      EXPECT_EQ(ping, i == 0) << "one PING per round trip";
      pinged |= ping;
    }
    if (!pinged) {
      EXPECT_EQ(e.on_ping_ack(0, t), std::nullopt) << "an answer to no PING of ours";
      continue;
    }
    EXPECT_EQ(e.on_ping_ack(0, t), step.grown);
  }
}

// Bytes still waiting for their reader when the answer comes count as a sample too, but never
// widen the stream window past the fixed lane's; bytes that arrive during a round trip still can.
TEST(BdpEstimator, BytesWaitingForTheReaderGrowTheWindowUpToTheFixedOne) {
  struct Ack {
    std::size_t arrived;
    std::uint64_t waiting;
    std::optional<H2Windows> grown;
  };
  const Ack acks[] = {
      {1000, 32767, std::nullopt},                         // half of 65,535 waiting: no more
      {1000, 60000, H2Windows{120000, 480000}},            // a backlog past half: twice it
      {50000, 30000, std::nullopt},                        // the larger of the two counts
      {70000, 10000, H2Windows{140000, 560000}},           // arrivals still grow it alone
      {16384, 1u << 20, H2Windows{2u << 20, 8u << 20}},    // a backlog of 1 MiB: the fixed window
      {16384, 64u << 20, std::nullopt},                    // a larger backlog widens it no further
      {(1u << 20) + 1, 0, H2Windows{(2u << 20) + 2, (8u << 20) + 8}},  // a round trip's bytes do
  };
  BdpEstimator e;
  Clock::time_point t{};
  for (const auto& ack : acks) {
    t += 10ms;
    EXPECT_TRUE(e.on_data(ack.arrived, 0, t));
    EXPECT_EQ(e.on_ping_ack(ack.waiting, t), ack.grown) << ack.arrived << " arrived, " << ack.waiting << " waiting";
  }
  EXPECT_EQ(e.on_ping_ack(10u << 20, t), std::nullopt) << "an answer to no PING of ours";
}

// A reader that pauses lets the window fill; then nothing arrives to start a sample until it reads
// again, when the backlog is gone. The largest backlog since the last answer is what counts.
TEST(BdpEstimator, TheLargestBacklogSinceTheLastAnswerCounts) {
  BdpEstimator e;
  Clock::time_point t = Clock::time_point{} + 1h;
  EXPECT_TRUE(e.on_data(16384, 16384, t));
  EXPECT_EQ(e.on_ping_ack(16384, t + 1ms), std::nullopt);
  // Between samples the reader stops and the window fills; it reads again, bytes arrive again.
  EXPECT_FALSE(e.on_data(32768, 49152, t + 2ms));
  EXPECT_FALSE(e.on_data(16383, 65535, t + 3ms));
  t += 50ms;
  EXPECT_TRUE(e.on_data(16384, 16384, t));
  EXPECT_EQ(e.on_ping_ack(0, t + 1ms), (H2Windows{131070, 524280}));
  // That backlog was counted once: the next answer starts from what came after it.
  t += 10ms;
  EXPECT_TRUE(e.on_data(16384, 16384, t));
  EXPECT_EQ(e.on_ping_ack(0, t + 1ms), std::nullopt);
}

TEST(BdpEstimator, StaysWithinTheCeilings) {
  BdpEstimator e;
  Clock::time_point t{};
  for (int round = 0; round < 40; ++round) {
    t += 10ms;
    e.on_data(1, 0, t);
    e.on_data(static_cast<std::size_t>(e.windows().stream), 0, t);  // the sender always fills the window
    e.on_ping_ack(0, t);
    EXPECT_LE(e.windows().stream, H2_ADAPTIVE_CEILING.stream);
    EXPECT_LE(e.windows().connection, H2_ADAPTIVE_CEILING.connection);
    EXPECT_GE(e.windows().connection, e.windows().stream);
  }
  EXPECT_EQ(e.windows(), H2_ADAPTIVE_CEILING);
  e.on_data(1 << 30, 0, t + 10ms);
  EXPECT_EQ(e.on_ping_ack(0, t + 10ms), std::nullopt);
}

// A sample starts no sooner than 5 ms after the last one ended; bytes before then belong to no sample.
TEST(BdpEstimator, SamplesStartAtLeastFiveMillisecondsApart) {
  BdpEstimator e;
  const Clock::time_point t0 = Clock::time_point{} + 1h;
  EXPECT_TRUE(e.on_data(1000, 0, t0)) << "the first bytes start a sample at once";
  EXPECT_FALSE(e.on_data(1000, 0, t0 + 1ms));
  EXPECT_EQ(e.on_ping_ack(0, t0 + 1ms), std::nullopt);  // 2,000 of 65,535
  const Clock::time_point acked = t0 + 1ms;
  EXPECT_FALSE(e.on_data(60000, 0, acked));
  EXPECT_FALSE(e.on_data(60000, 0, acked + 4999us)) << "still within 5 ms of the answer";
  EXPECT_FALSE(e.ping_outstanding());
  EXPECT_TRUE(e.on_data(40000, 0, acked + 5ms));
  // Only what came after the sample started counts: 40,000, not 160,000.
  EXPECT_EQ(e.on_ping_ack(0, acked + 6ms), (H2Windows{80000, 320000}));
}

}  // namespace
}  // namespace quarn::http::detail
