#pragma once
// A runtime to run tag operations on, and clients whose token source counts its calls, aimed at
// a test's server.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/runtime.hpp"
#include "tag/client.hpp"

namespace quarn::tag::test {

namespace asio = boost::asio;

inline constexpr const char* TEST_TOKEN = "tok-51c9";

inline asio::awaitable<Result<std::string>> counted_token(std::shared_ptr<std::atomic<int>> fetches) {
  ++*fetches;
  co_return std::string(TEST_TOKEN);
}

inline asio::awaitable<Result<std::string>> no_token() {
  co_return fail(ErrorKind::Auth, "not signed in \u2014 run `quarn login`");
}

inline asio::awaitable<Result<std::string>> given_token(std::string token) { co_return token; }

class TagTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  // A client of `base` exactly (no environment), with the counting token.
  TagClient client_for(std::string base, http::StreamClientOptions options = {}) {
    TagClient c = tag_client("", std::move(options));
    c.base = std::move(base);
    c.token = [n = fetches_]() { return counted_token(n); };
    return c;
  }

  std::shared_ptr<std::atomic<int>> fetches_ = std::make_shared<std::atomic<int>>(0);
  Runtime rt_{2};
};

}  // namespace quarn::tag::test
