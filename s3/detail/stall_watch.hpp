#pragma once
// Running a transfer step while a watchdog reads its byte count: a step whose count stays the same
// for the whole limit has stalled and is cancelled. Unlike a time limit on the whole step, a slow
// transfer that keeps moving is never cut off.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/on_strand.hpp"

namespace quarn::s3 {

using MovedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Ends once `moved` has kept its value for `limit`, read every `tick` (at most the limit).
inline boost::asio::awaitable<void> watch_moved(std::chrono::steady_clock::duration limit, MovedCounter moved,
                                                std::chrono::steady_clock::duration tick) {
  namespace asio = boost::asio;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  tick = std::min(tick, limit);
  std::uint64_t last = moved->load();
  auto since = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_after(tick);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the step ended first and cancelled the watch
    const std::uint64_t now_value = moved->load();
    const auto now = std::chrono::steady_clock::now();
    if (now_value != last) {
      last = now_value;
      since = now;
    } else if (now - since >= limit) {
      co_return;
    }
  }
}

// The step's result, or nothing when it stalled; the step has then been cancelled and has ended.
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stalled(std::chrono::steady_clock::duration limit, MovedCounter moved,
                                                        boost::asio::awaitable<T> op,
                                                        std::chrono::steady_clock::duration tick =
                                                            std::chrono::milliseconds(200)) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  auto race = [](std::chrono::steady_clock::duration limit, MovedCounter moved, std::chrono::steady_clock::duration tick,
                 asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    auto both = std::move(inner) || watch_moved(limit, std::move(moved), tick);
    auto first = co_await std::move(both);
    if (first.index() == 0) co_return std::optional<T>(std::move(std::get<0>(first)));
    co_return std::nullopt;
  };
  auto task = race(limit, std::move(moved), tick, std::move(op));
  co_return co_await on_strand(asio::make_strand(ex), std::move(task));
}

}  // namespace quarn::s3
