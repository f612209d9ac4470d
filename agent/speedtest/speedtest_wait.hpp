#pragma once
// Waiting on speed-test operations with a limit. Stream reads and QUIC dials cannot be cancelled,
// so an operation runs as a task of its own and leaves its outcome in shared state; the waiter
// races a wake-up against a timer and may wait again later on the same operation. Only for the
// speed test's own sources: it pulls in Asio's coroutine operators.

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/doorbell.hpp"
#include "core/error.hpp"
#include "core/on_strand.hpp"

namespace quarn::speedtest_detail {

// The outcome of one operation started as its own task: its value, or the text of the exception it
// ended with.
template <class T>
class Pending : public std::enable_shared_from_this<Pending<T>> {
 public:
  using Outcome = Result<T>;

  static std::shared_ptr<Pending> start(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
    auto p = std::make_shared<Pending>();
    auto body = run(p, std::move(op));
    boost::asio::co_spawn(ex, std::move(body), boost::asio::detached);
    return p;
  }

  // The outcome once it is there, or nothing when `limit` passed first (the operation goes on).
  boost::asio::awaitable<std::optional<Outcome>> wait_for(std::chrono::steady_clock::duration limit) {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    if (auto o = take()) co_return o;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto woken = wake_.wait();
    auto expired = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto raced = on_strand(std::move(woken) || std::move(expired));
    co_await std::move(raced);
    co_return take();
  }

  // Waits without a limit.
  boost::asio::awaitable<Outcome> wait() {
    for (;;) {
      auto o = co_await wait_for(std::chrono::hours(24));
      if (o) co_return std::move(*o);
    }
  }

 private:
  static boost::asio::awaitable<void> run(std::shared_ptr<Pending> self, boost::asio::awaitable<T> op) {
    std::optional<Outcome> out;
    try {
      out.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
      out.emplace(fail(ErrorKind::Other, std::string(e.what())));
    } catch (...) {
      out.emplace(fail(ErrorKind::Other, "unknown exception"));
    }
    {
      std::lock_guard lock(self->mu_);
      self->outcome_ = std::move(out);
    }
    self->wake_.ring();
  }

  std::optional<Outcome> take() {
    std::lock_guard lock(mu_);
    std::optional<Outcome> o = std::move(outcome_);
    outcome_.reset();
    return o;
  }

  std::mutex mu_;
  std::optional<Outcome> outcome_;
  Doorbell wake_;
};

template <class T>
std::shared_ptr<Pending<T>> start(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
  return Pending<T>::start(ex, std::move(op));
}

// `op` within `limit`: its value, or nothing when the limit passed or it threw.
template <class T>
boost::asio::awaitable<std::optional<T>> within(std::chrono::steady_clock::duration limit, boost::asio::awaitable<T> op) {
  auto p = start(co_await boost::asio::this_coro::executor, std::move(op));
  auto o = co_await p->wait_for(limit);
  if (!o || !*o) co_return std::nullopt;
  co_return std::move(**o);
}

}  // namespace quarn::speedtest_detail
