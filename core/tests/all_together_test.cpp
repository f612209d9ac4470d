// Waiting for several tasks at once on a runtime of many threads: tasks that end on other threads
// before the wait has finished starting them, a cancellation of the wait before and after they
// start, and tasks that throw. A handler left in a slot that is no longer its own, or a task
// reporting into a finished wait, is a sanitizer report at the latest when the process exits.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/async/all_together.hpp"
#include "core/runtime.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;

constexpr int THREADS = 4;
constexpr int ROUNDS = 500;

// Ends on a thread of the blocking pool's choosing, handing back on the runtime.
asio::awaitable<int> from_pool(int value) {
  auto work = run_blocking([] {});
  (void)co_await std::move(work);
  co_return value;
}

asio::awaitable<int> at_once(int value) { co_return value; }

TEST(WaitAll, EndsAfterTasksThatEndAtOnceOrOnOtherThreads) {
  Runtime rt(THREADS);
  auto rounds = []() -> asio::awaitable<int> {
    int sum = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      auto pair = both(at_once(round), from_pool(1));
      auto [a, b] = co_await std::move(pair);
      sum += a - round + b;
      std::vector<asio::awaitable<void>> tasks;
      for (int i = 0; i < 4; ++i) tasks.push_back([]() -> asio::awaitable<void> { co_return; }());
      co_await wait_all(std::move(tasks));
    }
    co_return sum;
  };
  // Spawned on the runtime itself, not a strand, several at once: the tasks' ends race the wait's start.
  std::vector<std::future<int>> runs;
  for (int i = 0; i < 2 * THREADS; ++i) runs.push_back(asio::co_spawn(rt.executor(), rounds(), asio::use_future));
  for (auto& run : runs) EXPECT_EQ(run.get(), ROUNDS);
}

struct Cancelled {
  std::atomic<int> started{0}, aborted{0}, ended{0};
};

asio::awaitable<void> sleeper(Cancelled& seen) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
  ++seen.started;
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::operation_aborted) ++seen.aborted;
  ++seen.ended;
}

// The wait's cancellation reaches every task, and the wait returns only once they have all ended;
// emitted at once (the tasks may not have started) or once every task is asleep.
TEST(WaitAll, ACancelledWaitCancelsEveryTaskAndStillWaitsForThem) {
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "cancelled before the tasks run" : "cancelled while they sleep");
    Runtime rt(THREADS);
    for (int round = 0; round < 50; ++round) {
      Cancelled seen;
      auto strand = asio::make_strand(rt.executor());
      asio::cancellation_signal signal;
      std::promise<int> ended_at_return;
      auto waiter = [](Cancelled& seen) -> asio::awaitable<int> {
        std::vector<asio::awaitable<void>> tasks;
        for (int i = 0; i < 3; ++i) tasks.push_back(sleeper(seen));
        co_await wait_all(std::move(tasks));
        co_return seen.ended.load();
      };
      asio::co_spawn(strand, waiter(seen), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, int n) {
                       ended_at_return.set_value(e ? -1 : n);
                     }));
      if (!early) {
        while (seen.started.load() < 3) std::this_thread::yield();
      }
      asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
      ASSERT_EQ(ended_at_return.get_future().get(), 3) << "round " << round;
      EXPECT_EQ(seen.aborted.load(), 3);
    }
  }
}

TEST(WaitAll, AThrowingTaskCountsAsEndedAndBothRethrowsAfterTheOtherEnded) {
  Runtime rt(THREADS);
  std::atomic<bool> other_ended{false};
  auto throws = []() -> asio::awaitable<int> {
    co_await from_pool(0);
    throw std::runtime_error("bad side");
  };
  auto slow = [](std::atomic<bool>& ended) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    ended = true;
    co_return 2;
  };
  auto run = [&]() -> asio::awaitable<std::string> {
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back([]() -> asio::awaitable<void> { throw std::runtime_error("ignored"); co_return; }());
    tasks.push_back([]() -> asio::awaitable<void> { co_return; }());
    co_await wait_all(std::move(tasks));
    try {
      auto pair = both(throws(), slow(other_ended));
      co_await std::move(pair);
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what()) + (other_ended ? " after the other" : " too early");
    }
    co_return "no exception";
  };
  EXPECT_EQ(asio::co_spawn(rt.executor(), run(), asio::use_future).get(), "bad side after the other");
}

}  // namespace
}  // namespace quarn
