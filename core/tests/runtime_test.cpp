#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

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
    co_return co_await spawn_blocking([]() -> Result<int> { return fail("disk: full"); });
  }());
  EXPECT_EQ(err.error().message, "disk: full");
  auto thrown = run_on(rt, []() -> asio::awaitable<Result<int>> {
    co_return co_await spawn_blocking([]() -> Result<int> { throw std::runtime_error("boom"); });
  }());
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().message.find("boom"), std::string::npos);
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
