#pragma once
// A runtime to run cloud operations on, and clients whose token source counts its calls, aimed at
// the recording server of a test.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "cloud/client.hpp"
#include "core/runtime.hpp"

namespace quarn::cloud::test {

namespace asio = boost::asio;

inline constexpr const char* TEST_TOKEN = "tok-8f3a";

inline asio::awaitable<Result<std::string>> counted_token(std::shared_ptr<std::atomic<int>> fetches) {
  ++*fetches;
  co_return std::string(TEST_TOKEN);
}

inline asio::awaitable<Result<std::string>> no_token() {
  co_return fail(ErrorKind::Auth, "not signed in \u2014 run `quarn login`");
}

class CloudTest : public ::testing::Test {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  CloudClient client_for(std::string base, http::StreamClientOptions options = {},
                         CloudHttpMode mode = CloudHttpMode::Http1) {
    CloudClient c;
    c.base_url = std::move(base);
    c.http_mode = mode;
    c.lane_options = std::move(options);
    c.http = build_lane_client(mode, c.lane_options);
    c.token = [n = fetches_]() { return counted_token(n); };
    return c;
  }

  std::shared_ptr<std::atomic<int>> fetches_ = std::make_shared<std::atomic<int>>(0);
  Runtime rt_{2};
};

// Each lane mode through an HTTPS front: the connections 8 parallel requests open, and its label.
struct LaneRow {
  CloudHttpMode mode;
  std::size_t connections;
  const char* label;
};
inline constexpr LaneRow LANE_ROWS[] = {
    {CloudHttpMode::Http1, 8, "HTTPS \u00b7 HTTP/1.1 [http1]"},
    {CloudHttpMode::Auto, 1, "HTTPS \u00b7 HTTP/2"},
    {CloudHttpMode::H2Adaptive, 1, "HTTPS \u00b7 HTTP/2 [h2-adaptive]"},
};

}  // namespace quarn::cloud::test
