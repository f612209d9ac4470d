#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/blocking_pool.hpp"
#include "core/loop_threads.hpp"
#include "core/one_thread_executor.hpp"
#include "platform/thread_cpu.hpp"
#include "core/tests/local_state_fixture.hpp"

using namespace quarn;
namespace asio = boost::asio;

namespace {
template <class T>
T run_on(Runtime& rt, asio::awaitable<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}
}  // namespace

TEST(Runtime, BlockingWorkRunsOffTheTaskThreadsAndResumesOnThem) {
  Runtime rt(2);
  const auto [worker, blocking, resumed] = run_on(rt, []() -> asio::awaitable<std::tuple<std::thread::id, std::thread::id, std::thread::id>> {
    const auto before = std::this_thread::get_id();
    std::thread::id inside;
    auto r = co_await spawn_blocking([&inside]() -> Result<int> {
      inside = std::this_thread::get_id();
      return 42;
    });
    EXPECT_EQ(r.value(), 42);
    co_return std::tuple{before, inside, std::this_thread::get_id()};
  }());
  EXPECT_NE(worker, blocking);
  EXPECT_NE(resumed, blocking);
}

TEST(Runtime, ErrorsAndExceptionsFromBlockingWorkBecomeValues) {
  Runtime rt(1);
  auto err = run_on(rt, []() -> asio::awaitable<Result<int>> {
    co_return co_await spawn_blocking([]() -> Result<int> { return fail(ErrorKind::Other, "disk: full"); });
  }());
  EXPECT_EQ(err.error().message, "disk: full");
  auto thrown = run_on(rt, []() -> asio::awaitable<Result<int>> {
    co_return co_await spawn_blocking([]() -> Result<int> { throw std::runtime_error("boom"); });
  }());
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
}

// A started task runs while its caller goes on, and gives its result whether it ended before or
// after the caller came to await it; an exception becomes an error value as with spawn_blocking.
TEST(Runtime, StartedBlockingTasksRunBeforeTheyAreAwaited) {
  Runtime rt(1);
  struct Outcome {
    bool ran_unawaited = false;
    Result<int> early, late, thrown;
  };
  const auto out = run_on(rt, []() -> asio::awaitable<Outcome> {
    Outcome o;
    // Ends before it is awaited: the caller sees it run without awaiting it.
    auto ran = std::make_shared<std::promise<void>>();
    BlockingTask<Result<int>> early([ran]() -> Result<int> {
      ran->set_value();
      return 1;
    });
    o.ran_unawaited = ran->get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    auto first = early.result();
    o.early = co_await std::move(first);
    // Still running when awaited: the caller waits for it.
    auto go = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = go->get_future().share();
    BlockingTask<Result<int>> late([gate]() -> Result<int> {
      gate.wait();
      return 2;
    });
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    go->set_value();
    auto second = late.result();
    o.late = co_await std::move(second);
    BlockingTask<Result<int>> throwing([]() -> Result<int> { throw std::runtime_error("boom"); });
    auto third = throwing.result();
    o.thrown = co_await std::move(third);
    co_return o;
  }());
  EXPECT_TRUE(out.ran_unawaited);
  EXPECT_EQ(out.early.value(), 1);
  EXPECT_EQ(out.late.value(), 2);
  ASSERT_FALSE(out.thrown);
  EXPECT_NE(out.thrown.error().message.find("boom"), std::string::npos);
}

// A task dropped unawaited still runs to its end, and what it holds goes with it.
TEST(Runtime, ADroppedBlockingTaskStillRuns) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  {
    BlockingTask<Result<int>> dropped([held = std::move(held), done]() -> Result<int> {
      done->set_value();
      return *held;
    });
  }
  ASSERT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  blocking_pool().wait_idle();
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, JoinReturnsOnceStopped) {
  Runtime rt(3);
  EXPECT_EQ(rt.workers(), 3u);
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) asio::post(rt.context(), [&] { ++ran; });
  while (ran < 10) std::this_thread::yield();
  rt.stop();
  rt.join();
  EXPECT_EQ(ran, 10);
}

TEST(Runtime, ClientTaskThreadsAreFewUnlessTheEnvironmentSaysOtherwise) {
  struct Case {
    std::optional<std::string> value;
    unsigned expected;
  };
  const Case cases[] = {
      {std::nullopt, 1}, {"12", 12}, {"1", 1}, {"0", 1}, {"lots", 1},
  };
  for (const Case& c : cases) {
    test::ScopedEnv env("QUARN_WORKER_THREADS", c.value);
    EXPECT_EQ(client_task_threads(), c.expected) << c.value.value_or("(unset)");
  }
  test::ScopedEnv env("QUARN_WORKER_THREADS", "3");
  Runtime rt(client_task_threads());
  EXPECT_EQ(rt.workers(), 3u);
  widen_task_threads(rt.executor());  // the environment's count stands
  EXPECT_EQ(rt.workers(), 3u);
}

// A runtime started with one thread takes more when a transfer widens it (at most the client's
// count, however often), and the widened threads run tasks and are joined with the rest.
TEST(Runtime, WideningAddsTaskThreadsUpToTheClientsCount) {
  test::ScopedEnv env("QUARN_WORKER_THREADS", std::nullopt);
  const unsigned wide = std::clamp(std::thread::hardware_concurrency(), 1u, CLIENT_TASK_THREADS);
  Runtime rt(client_task_threads());
  EXPECT_EQ(rt.workers(), 1u);
  widen_task_threads(rt.executor());
  widen_task_threads(rt.executor());
  EXPECT_EQ(rt.workers(), wide);

  // Tasks that wait for each other complete only when that many threads run them at once.
  std::atomic<unsigned> arrived{0};
  for (unsigned i = 0; i < wide; ++i) {
    asio::post(rt.context(), [&] {
      ++arrived;
      while (arrived.load() < wide) std::this_thread::yield();
    });
  }
  while (arrived.load() < wide) std::this_thread::yield();

  asio::io_context plain;
  widen_task_threads(plain.get_executor());  // not a Runtime's: nothing to widen
  rt.stop();
  rt.join();
  EXPECT_EQ(rt.workers(), wide);
}

namespace {
// The threads that ran `count` handlers posted to each executor in turn.
std::set<std::thread::id> threads_running(const std::vector<asio::any_io_executor>& executors, int count) {
  std::mutex mu;
  std::set<std::thread::id> seen;
  std::atomic<int> ran{0};
  for (int i = 0; i < count; ++i) {
    for (const auto& ex : executors) {
      asio::post(ex, [&] {
        std::lock_guard lock(mu);
        seen.insert(std::this_thread::get_id());
        ++ran;
      });
    }
  }
  while (ran.load() < count * static_cast<int>(executors.size())) std::this_thread::yield();
  return seen;
}
}  // namespace

// Work that must stay on one thread: the runtime's own executor when it has one thread (and for a
// context that is no Runtime's), else pinned threads of the runtime's, handed out in turn, each
// running everything posted to it on one thread.
TEST(Runtime, OneThreadExecutorsEachRunOnOneThread) {
  test::ScopedEnv env("QUARN_WORKER_THREADS", std::nullopt);
  Runtime narrow(1);
  EXPECT_TRUE(one_thread_executor(narrow.executor()) == narrow.executor());
  asio::io_context plain;
  EXPECT_TRUE(one_thread_executor(plain.get_executor()) == asio::any_io_executor(plain.get_executor()));

  const unsigned lanes = std::clamp(std::thread::hardware_concurrency(), 1u, CLIENT_TASK_THREADS);
  Runtime rt(4);
  std::vector<asio::any_io_executor> pinned;
  for (unsigned i = 0; i < lanes; ++i) pinned.push_back(one_thread_executor(rt.executor()));
  for (const auto& ex : pinned) {
    EXPECT_FALSE(ex == rt.executor());
    EXPECT_EQ(threads_running({ex}, 200).size(), 1u);
  }
  EXPECT_EQ(threads_running(pinned, 50).size(), lanes);
  EXPECT_TRUE(one_thread_executor(rt.executor()) == pinned.front());  // in turn once all are started
  rt.stop();
  EXPECT_TRUE(one_thread_executor(rt.executor()) == rt.executor());  // none once the runtime ends
}

// A runtime ending with work left on its pinned threads destroys it: handlers waiting there, and
// I/O objects of a pinned thread that the runtime's own handlers still hold.
TEST(Runtime, EndingRuntimeDestroysWhatItsPinnedThreadsHold) {
  auto left_on_lane = std::make_shared<int>(1);
  auto held_by_main = std::make_shared<int>(2);
  std::weak_ptr<int> lane_gone = left_on_lane, main_gone = held_by_main;
  {
    Runtime rt(2);
    const auto lane = one_thread_executor(rt.executor());
    auto timer = std::make_shared<asio::steady_timer>(lane, std::chrono::hours(1));
    timer->async_wait([keep = std::move(left_on_lane)](const boost::system::error_code&) {});
    rt.stop();
    asio::post(rt.executor(), [timer, keep = std::move(held_by_main)] {});
  }
  EXPECT_TRUE(lane_gone.expired());
  EXPECT_TRUE(main_gone.expired());
}

namespace {
// Handed on when destroyed: a handler for `to` that keeps `timer` (of another thread's context)
// and, while `more` hops are left, another hand-over back the other way.
struct HandOver {
  asio::any_io_executor to;
  asio::any_io_executor back;
  std::shared_ptr<asio::steady_timer> timer;
  int more = 0;
  ~HandOver() {
    auto next = more > 0 ? std::make_shared<HandOver>(HandOver{back, to, std::make_shared<asio::steady_timer>(to), more - 1})
                         : nullptr;
    asio::post(to, [timer = timer, next] {});
  }
};
}  // namespace

// A runtime ending while its threads hand work to each other: a handler destroyed on one context
// as the runtime ends posts to another one that has already ended, keeping I/O objects of the
// first. Whichever way it goes and however long the chain, each object is destroyed while its
// context's services still exist (AddressSanitizer watches the timers' service).
TEST(Runtime, WorkHandedBetweenItsThreadsAsItEndsGoesBeforeTheirServices) {
  struct Case {
    const char* name;
    bool from_lane;  // the first pending wait is on the pinned thread
    int hops;        // further hand-overs, each back the other way
  };
  const std::vector<Case> cases = {
      {"main to lane", false, 0},
      {"lane to main", true, 0},
      {"main to lane and back", false, 1},
      {"lane to main and back", true, 1},
      {"a long chain", false, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto kept = std::make_shared<int>(0);
    std::weak_ptr<int> gone = kept;
    {
      Runtime rt(2);
      const asio::any_io_executor main = rt.executor();
      const asio::any_io_executor lane = one_thread_executor(main);
      ASSERT_FALSE(lane == main);
      const auto& from = c.from_lane ? lane : main;
      const auto& to = c.from_lane ? main : lane;
      auto pending = std::make_shared<asio::steady_timer>(from, std::chrono::hours(1));
      auto hand = std::make_shared<HandOver>(HandOver{to, from, std::make_shared<asio::steady_timer>(from), c.hops});
      // The wait holds its own timer: only the runtime's end lets go of it.
      pending->async_wait([pending, hand, kept = std::move(kept)](const boost::system::error_code&) {});
      hand.reset();
      pending.reset();
    }
    EXPECT_TRUE(gone.expired());
  }
}

// The processor time of each task and pinned thread, by the per-thread clock: a thread that spun
// shows at least what it spun, an idle one hardly anything, and an executor of no Runtime none.
TEST(Runtime, LoopThreadCpuShowsWhatEachThreadSpent) {
  test::ScopedEnv env("QUARN_WORKER_THREADS", std::nullopt);
  Runtime rt(2);
  const asio::any_io_executor pinned = one_thread_executor(rt.executor());
  ASSERT_FALSE(pinned == rt.executor());
  constexpr std::uint64_t SPUN = 200'000'000;
  // The pinned thread spins until its own clock has advanced by SPUN.
  auto spun = asio::co_spawn(pinned, []() -> asio::awaitable<std::size_t> {
    const std::uint64_t from = current_thread_cpu_ns().value_or(0);
    while (current_thread_cpu_ns().value_or(UINT64_MAX) - from < SPUN) {
    }
    co_return std::hash<std::thread::id>{}(std::this_thread::get_id());
  }(), asio::use_future);
  const std::size_t spinner = spun.get();
  const std::vector<LoopThreadCpu> seen = loop_thread_cpu(rt.executor());
  EXPECT_EQ(seen.size(), 3u);  // two task threads and the pinned one
  auto it = std::find_if(seen.begin(), seen.end(), [&](const LoopThreadCpu& t) { return t.thread == spinner; });
  ASSERT_NE(it, seen.end());
  EXPECT_GE(it->cpu_ns, SPUN);
  for (const LoopThreadCpu& t : seen) {
    if (t.thread != spinner) {
      EXPECT_LT(t.cpu_ns, SPUN) << "an idle task thread";
    }
  }
  asio::io_context plain;
  EXPECT_TRUE(loop_thread_cpu(plain.get_executor()).empty());
}
