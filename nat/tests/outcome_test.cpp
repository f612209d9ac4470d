// An outcome whose task is destroyed unfinished (its runtime went while it waited) still ends:
// the task waiting on it, which holds the queue, is let go with the rest instead of waiting for good.

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "nat/outcome.hpp"
#include "transport/tests/quic_loopback.hpp"

namespace quarn {
namespace {

namespace asio = boost::asio;

TEST(OutcomeEnd, ATaskDestroyedUnfinishedLetsItsWaiterGo) {
  std::optional<Runtime> rt(std::in_place, 1);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> seen = held;
  auto never = []() -> asio::awaitable<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await t.async_wait(asio::use_awaitable);
    co_return 1;
  };
  auto waiting = [](Outcome<int> q, std::shared_ptr<int> keep) -> asio::awaitable<void> {
    auto got = co_await take_until(q, std::chrono::steady_clock::time_point::max());
    (void)got;
    (void)keep;
  };
  auto q = spawn_outcome(rt->executor(), never());
  asio::co_spawn(rt->executor(), waiting(std::move(q), std::move(held)), asio::detached);
  // A few turns of the runtime after them: both are parked by then.
  testing::run_on(*rt, []() -> asio::awaitable<void> {
    for (int i = 0; i < 4; ++i) co_await asio::post(asio::use_awaitable);
  }());

  rt.reset();
  EXPECT_TRUE(seen.expired());
}

}  // namespace
}  // namespace quarn
