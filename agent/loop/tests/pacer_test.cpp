#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/loop/pacer.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Virtual time: sleeping moves the clock forward at once and adds to the total slept.
class VirtualClock final : public PaceClock {
 public:
  Clock::time_point t = Clock::time_point(100s);
  std::chrono::nanoseconds slept{0};
  Clock::time_point now() override { return t; }
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    t += d;
    slept += d;
    co_return;
  }
};

void run_pace(ProgressMeter& meter, std::uint64_t n, VirtualClock& clock) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await pace(meter, n, clock);
        done = true;
      },
      boost::asio::detached);
  io.run();
  ASSERT_TRUE(done);
}

TEST(Pacer, NoLimitNeverWaits) {
  ProgressMeter meter;
  VirtualClock clock;
  EXPECT_EQ(pace_step(meter, 1ull << 40, clock.t), 0ns);
  set_pace_rate(meter, 1000, clock.t);
  set_pace_rate(meter, 0, clock.t);
  for (std::uint64_t n : {0ull, 1ull, 1ull << 30, ~0ull}) EXPECT_EQ(pace_step(meter, n, clock.t), 0ns) << n;
  run_pace(meter, 1ull << 40, clock);
  EXPECT_EQ(clock.slept, 0ns);
}

TEST(Pacer, FullBucketPassesThenTheNextBatchWaits) {
  ProgressMeter meter;
  VirtualClock clock;
  set_pace_rate(meter, 1'000'000, clock.t);
  EXPECT_EQ(pace_step(meter, 1'000'000, clock.t), 0ns);
  EXPECT_EQ(pace_step(meter, 500'000, clock.t), 500ms);
  // Half a second later the same batch passes.
  clock.t += 500ms;
  EXPECT_EQ(pace_step(meter, 500'000, clock.t), 0ns);
}

TEST(Pacer, BatchLargerThanOneSecondWaitsForItsOwnSize) {
  ProgressMeter meter;
  VirtualClock clock;
  set_pace_rate(meter, 1'000'000, clock.t);
  ASSERT_EQ(pace_step(meter, 1'000'000, clock.t), 0ns);  // empty bucket
  run_pace(meter, 3'000'000, clock);
  EXPECT_EQ(clock.slept, 3s);
  EXPECT_EQ(pace_step(meter, 1, clock.t), 1us);
}

TEST(Pacer, TwoCallersShareTheBucket) {
  ProgressMeter meter;
  VirtualClock clock;
  set_pace_rate(meter, 1'000'000, clock.t);
  EXPECT_EQ(pace_step(meter, 600'000, clock.t), 0ns);
  EXPECT_EQ(pace_step(meter, 600'000, clock.t), 200ms);
}

TEST(Pacer, IdleTimeRefillsAtMostOneSecond) {
  ProgressMeter meter;
  VirtualClock clock;
  set_pace_rate(meter, 1'000'000, clock.t);
  clock.t += 10s;
  EXPECT_EQ(pace_step(meter, 1'000'000, clock.t), 0ns);
  EXPECT_EQ(pace_step(meter, 1, clock.t), 1us);
  // A clock that reads earlier than the last refill adds nothing.
  EXPECT_EQ(pace_step(meter, 1, clock.t - 5s), 1us);
}

// The chunk-sized cases the data workers meet, at 10 MiB/s.
TEST(Pacer, ChunkSizedRequestsAtTenMebibytesPerSecond) {
  constexpr std::uint64_t MiB = 1ull << 20;
  // Time slept for a request of n bytes once the bucket is empty.
  auto slept_from_empty = [](std::uint64_t n) {
    ProgressMeter meter;
    VirtualClock clock;
    set_pace_rate(meter, 10 * MiB, clock.t);
    EXPECT_EQ(pace_step(meter, 10 * MiB, clock.t), 0ns);
    run_pace(meter, n, clock);
    return clock.slept;
  };
  EXPECT_EQ(slept_from_empty(4 * MiB), 400ms);
  EXPECT_EQ(slept_from_empty(32 * MiB), 3200ms);

  ProgressMeter meter;
  VirtualClock clock;
  set_pace_rate(meter, 10 * MiB, clock.t);
  EXPECT_EQ(pace_step(meter, 4 * MiB, clock.t), 0ns);
  EXPECT_EQ(pace_step(meter, 4 * MiB, clock.t), 0ns);
  EXPECT_EQ(pace_step(meter, 4 * MiB, clock.t), 200ms);
}

}  // namespace
}  // namespace quarn
