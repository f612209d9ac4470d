#pragma once
// An operation that runs on a task of its own while its caller waits for it only until a deadline.
// Stream reads and writes of the data planes cannot all be cancelled, so a caller that gives up
// leaves the operation running with shared ownership of what it uses; the stream's abort makes it
// fail soon after. The completion is kept in shared state: the wake-up is only a hint.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/doorbell.hpp"
#include "core/on_strand.hpp"

namespace quarn::hub {

template <class T>
class PendingOp {
 public:
  PendingOp(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op)
      : shared_(std::make_shared<Shared>()) {
    boost::asio::co_spawn(ex, run(shared_, std::move(op)), boost::asio::detached);
  }

  // The result, or nothing when `deadline` passes first (the operation goes on).
  boost::asio::awaitable<std::optional<T>> wait_until(std::chrono::steady_clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    constexpr auto tok = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, deadline);
    for (;;) {
      if (auto r = take()) co_return r;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      auto bell = shared_->bell.wait();
      auto expiry = timer.async_wait(tok);
      // On one strand: a cloud upload's stream is served on the runtime's pool.
      auto race = quarn::on_strand(std::move(bell) || std::move(expiry));
      co_await std::move(race);
    }
  }

 private:
  struct Shared {
    std::mutex mu;
    std::optional<T> result;
    Doorbell bell;
  };

  static boost::asio::awaitable<void> run(std::shared_ptr<Shared> shared, boost::asio::awaitable<T> op) {
    T r = co_await std::move(op);
    {
      std::lock_guard lock(shared->mu);
      shared->result = std::move(r);
    }
    shared->bell.ring();
  }

  std::optional<T> take() {
    std::lock_guard lock(shared_->mu);
    return std::exchange(shared_->result, std::nullopt);
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace quarn::hub
