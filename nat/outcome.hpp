#pragma once
// Waiting on QUIC operations that cannot be interrupted (an endpoint's connect and accept, a
// connection's close): each runs as a task of its own and leaves its outcome in a one-item queue,
// whose wait can be raced against a deadline or another event and abandoned.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async/queue.hpp"
#include "core/on_strand.hpp"
#include "transport/quic_connection.hpp"

namespace quarn {

template <class T>
using Outcome = std::shared_ptr<detail::AsyncQueue<T>>;

// Starts `op` on `ex`; its value arrives in the queue (nothing when it threw). A value nobody takes
// is dropped with the queue.
template <class T>
Outcome<T> spawn_outcome(boost::asio::any_io_executor ex, boost::asio::awaitable<T> op) {
  // The queue closes however the task ends: also when it is destroyed unfinished (its runtime went
  // while it waited), or the task waiting on the queue, which holds it, would wait for good.
  struct Closer {
    Outcome<T> q;
    explicit Closer(Outcome<T> queue) : q(std::move(queue)) {}
    Closer(Closer&&) noexcept = default;
    Closer& operator=(Closer&&) = delete;
    ~Closer() {
      if (q) q->close_producers();
    }
  };
  auto q = detail::AsyncQueue<T>::create();
  boost::asio::co_spawn(ex, std::move(op), [closer = Closer(q)](std::exception_ptr e, T value) {
    if (!e) closer.q->push(std::move(value));
    closer.q->close_producers();
  });
  return q;
}

// Completes (with 0) once `conn` has ended.
inline Outcome<int> connection_end(boost::asio::any_io_executor ex, std::shared_ptr<QuicConnection> conn) {
  auto wait = [](std::shared_ptr<QuicConnection> c) -> boost::asio::awaitable<int> {
    auto closed = c->closed();
    co_await std::move(closed);
    co_return 0;
  };
  return spawn_outcome(ex, wait(std::move(conn)));
}

// The queued value, or nothing once the deadline passed or the producer ended without one.
template <class T>
boost::asio::awaitable<std::optional<T>> take_until(Outcome<T> q, std::chrono::steady_clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(ex, deadline);
  for (;;) {
    if (auto v = q->try_pop()) co_return v;
    if (q->finished() || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    auto arrived = q->wait();
    auto expired = timer.async_wait(boost::asio::use_awaitable);
    auto r_race = on_strand(std::move(arrived) || std::move(expired));
    auto r = co_await std::move(r_race);
    if (r.index() == 1) {
      // The value may have come at the same moment: it stays in the queue.
      if (auto v = q->try_pop()) co_return v;
      co_return std::nullopt;
    }
  }
}

}  // namespace quarn
