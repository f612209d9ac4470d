// The blocking pool: how many jobs run at once, which thread takes a job, and waiting for it to
// fall idle.

#include "core/blocking_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <thread>

namespace quarn {
namespace {

TEST(BlockingPool, RunsAsManyJobsAtOnceAsItHasThreadsAndQueuesTheRest) {
  BlockingPool pool(3);
  EXPECT_EQ(pool.threads(), 3u);
  std::latch gate{1};  // jobs wait here until it opens
  std::atomic<int> now{0}, most{0}, done{0};
  for (int i = 0; i < 7; ++i)
    pool.post([&] {
      const int n = ++now;
      int seen = most.load();
      while (n > seen && !most.compare_exchange_weak(seen, n)) {
      }
      gate.wait();
      --now;
      ++done;
    });
  while (now.load() < 3) std::this_thread::yield();
  gate.count_down();
  pool.wait_idle();
  EXPECT_EQ(done.load(), 7);
  EXPECT_EQ(most.load(), 3);
}

TEST(BlockingPool, JobsOneAfterAnotherRunOnTheThreadThatWentIdleLast) {
  BlockingPool pool(8);
  // Every thread has had a job, so none is still on its way to its first sleep.
  std::latch gate{1};  // jobs wait here until it opens
  std::atomic<int> waiting{0};
  for (int i = 0; i < 8; ++i)
    pool.post([&] {
      ++waiting;
      gate.wait();
    });
  while (waiting.load() < 8) std::this_thread::yield();
  gate.count_down();
  pool.wait_idle();

  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 50; ++i) {
    std::promise<std::thread::id> where;
    auto got = where.get_future();
    pool.post([&where] { where.set_value(std::this_thread::get_id()); });
    ran_on.insert(got.get());
    pool.wait_idle();  // the thread is asleep again before the next job comes
  }
  EXPECT_EQ(ran_on.size(), 1u);
}

TEST(BlockingPool, WaitingForIdleCoversJobsPostedByJobsAndTheEndRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(2);
    pool.post([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pool.post([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ++ran;
      });
      ++ran;
    });
    pool.wait_idle();
    EXPECT_EQ(ran.load(), 2);

    std::latch gate{1};  // jobs wait here until it opens
    pool.post([&] { gate.wait(); });
    pool.post([&] { gate.wait(); });
    for (int i = 0; i < 5; ++i) pool.post([&] { ++ran; });  // queued behind two busy threads
    gate.count_down();
  }
  EXPECT_EQ(ran.load(), 7);
}

}  // namespace
}  // namespace quarn
