#pragma once
// Running client operations from a test thread: each starts on the runtime and the test waits for
// its result (20 s at most, so a broken client fails instead of hanging).

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/env.hpp"
#include "tests/support/scoped_env.hpp"
#include "core/runtime.hpp"
#include "signal/client.hpp"

namespace quarn::testing {

template <class T>
boost::asio::awaitable<void> fulfil(boost::asio::awaitable<T> op, std::shared_ptr<std::promise<T>> promise) {
  promise->set_value(co_await std::move(op));
}

template <class T>
std::future<T> start(Runtime& rt, boost::asio::awaitable<T> op) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  boost::asio::co_spawn(rt.executor(), fulfil(std::move(op), promise), boost::asio::detached);
  return future;
}

// A bound that ends a stuck test instead of hanging the suite; long transfers pass a larger one.
template <class T>
T finish(std::future<T>& f, std::chrono::seconds bound = std::chrono::seconds(20)) {
  if (f.wait_for(bound) != std::future_status::ready) {
    ADD_FAILURE() << "client operation did not complete";
    std::abort();
  }
  return f.get();
}

template <class T>
T run(Runtime& rt, boost::asio::awaitable<T> op, std::chrono::seconds bound = std::chrono::seconds(20)) {
  auto f = start(rt, std::move(op));
  return finish(f, bound);
}


// A resolver seam that sends every host to `address` and remembers what it was asked.
struct FixedResolver {
  std::string address;
  std::shared_ptr<std::vector<std::pair<std::string, std::uint16_t>>> asked =
      std::make_shared<std::vector<std::pair<std::string, std::uint16_t>>>();
  SignalOptions::Resolver seam() const {
    return [address = address, asked = asked](std::string host, std::uint16_t port)
               -> boost::asio::awaitable<Result<std::vector<std::string>>> {
      asked->emplace_back(host, port);
      co_return std::vector<std::string>{address};
    };
  }
};

}  // namespace quarn::testing
