// An operation waited for until a deadline, from a task on the runtime's pool (as a cloud upload's
// stream is served): the operation's end and the deadline come close together on different
// threads, and every wait ends once, with the result or without it, touching nothing freed.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "signal-server/planes/detail/pending_io.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;

constexpr int PENDING_ROUNDS = 1000;

// `value` after `us` microseconds.
asio::awaitable<int> pending_value_after(std::chrono::microseconds us, int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, us);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return value;
}

// Waits for the operation until `bound` and then, when it had not ended, for the rest of it.
struct PendingSeen {
  std::optional<int> by_deadline;
  int at_last = 0;
};

asio::awaitable<PendingSeen> wait_pending(std::chrono::microseconds op_time, std::chrono::microseconds bound, int value) {
  PendingSeen seen;
  auto ex = co_await asio::this_coro::executor;
  PendingOp<int> op(ex, pending_value_after(op_time, value));
  seen.by_deadline = co_await op.wait_until(std::chrono::steady_clock::now() + bound);
  if (seen.by_deadline) {
    seen.at_last = *seen.by_deadline;
    co_return seen;
  }
  auto rest = co_await op.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  seen.at_last = rest.value_or(-1);
  co_return seen;
}

TEST(PendingOpRaces, AWaitWhoseDeadlineComesAsTheOperationEndsEndsOnceOnThePool) {
  Runtime rt(4);
  for (int round = 0; round < PENDING_ROUNDS; ++round) {
    const auto op_time = std::chrono::microseconds((round % 4) * 150);
    const auto bound = std::chrono::microseconds(((round / 4) % 4) * 150);
    auto waited = asio::co_spawn(rt.executor(), wait_pending(op_time, bound, round + 1), asio::use_future);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "round " << round;
    const PendingSeen seen = waited.get();
    // The operation goes on past a deadline that comes first, and its result is still there after.
    EXPECT_EQ(seen.at_last, round + 1) << "round " << round;
  }
}

}  // namespace
}  // namespace quarn::hub
