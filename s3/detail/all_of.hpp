#pragma once
// Runs `n` copies of one task side by side and returns when all have ended; dropping the wait
// cancels those still running. Each copy takes its work from state the caller shares with it.

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quarn::s3 {

inline boost::asio::awaitable<void> all_of(std::function<boost::asio::awaitable<void>()> make, std::size_t n) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (n == 0) co_return;
  if (n == 1) {
    auto only = make();
    co_await std::move(only);
    co_return;
  }
  auto both = make() && all_of(make, n - 1);
  co_await std::move(both);
}

}  // namespace quarn::s3
