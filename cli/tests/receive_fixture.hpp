#pragma once
// Runs one coroutine of the receiving commands on a small runtime and waits for its result with a
// generous bound, so a fault fails the test instead of hanging it.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"

namespace quarn::cli::testing {

template <class T>
std::optional<T> run_awaitable(boost::asio::awaitable<T> op, std::chrono::seconds bound = std::chrono::seconds(60)) {
  Runtime rt(2);
  std::future<T> result = boost::asio::co_spawn(rt.executor(), std::move(op), boost::asio::use_future);
  if (result.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "the operation did not end within " << bound.count() << " s";
    rt.stop();
    return std::nullopt;
  }
  return result.get();
}

}  // namespace quarn::cli::testing
