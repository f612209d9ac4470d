#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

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

// Timers in virtual time: a sleeper waits until the test moves the clock to its wake-up, and
// sleepers due at the same instant wake in the order they went to sleep.
class SteppedClock final : public PaceClock {
 public:
  Clock::time_point t = Clock::time_point(100s);
  Clock::time_point now() override { return t; }
  boost::asio::awaitable<void> sleep(std::chrono::nanoseconds d) override {
    const Clock::time_point at = t + d;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this, at](auto handler) { sleepers_.push_back({at, next_++, Handler(std::move(handler))}); },
        boost::asio::use_awaitable);
  }
  // Runs `io` until every task ends, waking the earliest sleeper whenever all others wait.
  void run(boost::asio::io_context& io) {
    for (;;) {
      io.restart();
      io.poll();
      if (sleepers_.empty()) return;
      auto first = std::min_element(sleepers_.begin(), sleepers_.end(), [](const Sleeper& x, const Sleeper& y) {
        return x.at != y.at ? x.at < y.at : x.seq < y.seq;
      });
      Sleeper due = std::move(*first);
      sleepers_.erase(first);
      t = due.at;
      std::move(due.handler)();
    }
  }

 private:
  using Handler = boost::asio::any_completion_handler<void()>;
  struct Sleeper {
    Clock::time_point at;
    std::uint64_t seq;
    Handler handler;
  };
  std::list<Sleeper> sleepers_;  // a list: the handlers are never moved by the container
  std::uint64_t next_ = 0;
};

// Two data workers on one paced transfer: one sends chunk after chunk and asks again the moment
// its last chunk passed; the other asks once, a second after the first began. The second goes
// before the first one's next chunk, which asked after it, instead of losing every round to it
// (a stream left that long without a frame is given up by the receiver).
TEST(Pacer, CallersPassInTheOrderTheyAsked) {
  constexpr std::uint64_t chunk = 4ull << 20;
  constexpr std::uint64_t rate = 500'000;
  ProgressMeter meter;
  SteppedClock clock;
  set_pace_rate(meter, rate, clock.t);
  ASSERT_EQ(pace_step(meter, rate, clock.t), 0ns);  // empty bucket
  const Clock::time_point start = clock.t;
  std::vector<Clock::time_point> busy_passed;
  std::optional<Clock::time_point> late_passed;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) {
          co_await pace(meter, chunk, clock);
          busy_passed.push_back(clock.now());
        }
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        co_await clock.sleep(1s);
        co_await pace(meter, chunk, clock);
        late_passed = clock.now();
      },
      boost::asio::detached);
  clock.run(io);
  ASSERT_EQ(busy_passed.size(), 3u);
  ASSERT_TRUE(late_passed);
  EXPECT_LT(*late_passed, busy_passed[1]);
  // Still at the limit: four chunks took as long as their bytes take at the rate.
  const auto chunk_time = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
      static_cast<double>(chunk) / rate));
  EXPECT_LE(busy_passed[0] - start, chunk_time + 1ms);
  EXPECT_GE(busy_passed[2] - start, 4 * chunk_time - 1ms);
  EXPECT_LE(busy_passed[2] - start, 4 * chunk_time + 1ms);
}

// Bytes promised to callers still waiting count once: the next caller waits for them and its own,
// and once their time has passed the bucket refills as before.
TEST(Pacer, BytesPromisedToWaitingCallersCountOnce) {
  ProgressMeter meter;
  VirtualClock clock;
  set_pace_rate(meter, 1'000'000, clock.t);
  ASSERT_EQ(pace_step(meter, 1'000'000, clock.t), 0ns);
  EXPECT_EQ(pace_reserve(meter, 500'000, clock.t), 500ms);
  EXPECT_EQ(pace_reserve(meter, 500'000, clock.t), 1s);
  clock.t += 1s;
  EXPECT_EQ(pace_step(meter, 1, clock.t), 1us);
  EXPECT_EQ(pace_reserve(meter, 1'000'000, clock.t + 1s), 0ns);
}

// What the bucket owes callers still waiting shrinks as their time passes, and looking at it
// changes nothing: the next caller waits as it would have.
TEST(Pacer, OwedIsWhatWaitingCallersWerePromisedBeyondTheBucket) {
  ProgressMeter meter;
  VirtualClock clock;
  EXPECT_EQ(pace_owed(meter, clock.t), 0u);  // pacing off
  set_pace_rate(meter, 1'000'000, clock.t);
  EXPECT_EQ(pace_owed(meter, clock.t), 0u);  // a full bucket owes nothing
  ASSERT_EQ(pace_reserve(meter, 3'000'000, clock.t), 2s);
  EXPECT_EQ(pace_owed(meter, clock.t), 2'000'000u);
  EXPECT_EQ(pace_owed(meter, clock.t + 500ms), 1'500'000u);
  EXPECT_EQ(pace_owed(meter, clock.t + 5s), 0u);
  EXPECT_EQ(pace_reserve(meter, 1'000'000, clock.t + 1s), 2s);
}

}  // namespace
}  // namespace quarn
