// A loop's ticks: one waits in the channel however often the clock comes round while the loop is
// busy, and once stopped nothing of the ticker sleeps on the clock.

#include "agent/loop/ticker.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quarn {
namespace {

namespace asio = boost::asio;

// Every sleep ends at the executor's next turn; counts the sleeps begun and those under way.
class TurnClock final : public PaceClock {
 public:
  int begun = 0;
  int sleeping = 0;
  std::chrono::steady_clock::time_point now() override { return {}; }
  asio::awaitable<void> sleep(std::chrono::nanoseconds) override {
    ++begun;
    ++sleeping;
    auto turn = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(turn);
    --sleeping;
  }
};

asio::awaitable<void> turns_until(const std::function<bool()>& done) {
  while (!done()) {
    auto turn = asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_await std::move(turn);
  }
}

TEST(Ticker, OneTickWaitsUntilTakenAndStopLeavesNothingOnTheClock) {
  asio::io_context ctx;
  TurnClock clock;
  bool finished = false;
  auto body = [&]() -> asio::awaitable<void> {
    EventChannel<int> channel;
    Ticker<int> ticks(ctx.get_executor(), clock, std::chrono::milliseconds(1), channel.sender(), 7);
    ticks.tick_now();  // already one waiting: the clock's ticks add none
    co_await turns_until([&] { return clock.begun >= 20; });
    EXPECT_EQ(channel.try_next(), 7);
    EXPECT_EQ(channel.try_next(), std::nullopt);
    // Not marked taken: the clock still adds none.
    const int seen = clock.begun;
    co_await turns_until([&] { return clock.begun >= seen + 20; });
    EXPECT_EQ(channel.try_next(), std::nullopt);
    ticks.taken();
    co_await turns_until([&] { return clock.begun >= seen + 40; });
    EXPECT_EQ(channel.try_next(), 7);
    EXPECT_EQ(channel.try_next(), std::nullopt);

    auto stopping = ticks.stop();
    co_await std::move(stopping);
    EXPECT_EQ(clock.sleeping, 0);
    const int at_stop = clock.begun;
    int turns = 0;
    co_await turns_until([&] { return ++turns > 20; });
    EXPECT_EQ(clock.begun, at_stop);
    finished = true;
  };
  asio::co_spawn(ctx, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  EXPECT_TRUE(finished);
}

}  // namespace
}  // namespace quarn
