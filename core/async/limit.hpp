#pragma once
// Running an operation under a time limit. It pulls in Asio's coroutine operators, so it stays out of
// widely included headers.

#include <chrono>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/on_strand.hpp"

namespace quarn::detail {

// The operation's result, or nothing when `limit` passed first; the operation is then cancelled
// (its sockets and waits end) and has finished when this completes. Runs on a strand of its own so
// the cancellation never races the operation.
template <class T>
boost::asio::awaitable<std::optional<T>> with_limit(std::chrono::steady_clock::duration limit,
                                                    boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  const auto ex = co_await asio::this_coro::executor;
  auto race = [](std::chrono::steady_clock::duration d, asio::awaitable<T> inner) -> asio::awaitable<std::optional<T>> {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto both = std::move(inner) || std::move(expiry);
    auto first = co_await std::move(both);
    if (first.index() == 0) co_return std::optional<T>(std::move(std::get<0>(first)));
    co_return std::nullopt;
  };
  auto task = race(limit, std::move(op));
  auto run = on_strand(asio::make_strand(ex), std::move(task));
  co_return co_await std::move(run);
}

}  // namespace quarn::detail
