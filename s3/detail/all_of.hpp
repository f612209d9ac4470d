#pragma once
// Runs `n` copies of one task side by side and returns when all have ended; a cancellation of the
// wait reaches those still running. Each copy takes its work from state the caller shares with it.

#include <cstddef>
#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/all_together.hpp"

namespace quarn::s3 {

inline boost::asio::awaitable<void> all_of(std::function<boost::asio::awaitable<void>()> make, std::size_t n) {
  std::vector<boost::asio::awaitable<void>> copies;
  copies.reserve(n);
  for (std::size_t i = 0; i < n; ++i) copies.push_back(make());
  co_await wait_all(std::move(copies));
}

}  // namespace quarn::s3
