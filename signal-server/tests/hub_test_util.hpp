#pragma once
// Small helpers shared by the hub's tests: running a task to its end, waiting for a condition of
// shared state, and reading the sub-room of an `assign` frame.

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "signal-server/signalling/frames.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::hub::testing {

// Runs the task on the runtime and gives its result; fails the test after 20 seconds.
template <class T>
T run(Runtime& rt, boost::asio::awaitable<T> task) {
  auto f = boost::asio::co_spawn(rt.executor(), std::move(task), boost::asio::use_future);
  EXPECT_EQ(f.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return f.get();
}

using quarn::testing::eventually;

// The room id of an `assign` frame for `code`; empty (and a failure) for any other text.
inline std::string room_of_assign(const std::string& frame, std::string_view code) {
  const std::string prefix = R"({"type":"assign","code":)" + json_string(code) + R"(,"payload":{"room":")";
  EXPECT_EQ(frame.rfind(prefix, 0), 0u) << frame;
  if (frame.rfind(prefix, 0) != 0 || frame.size() < prefix.size() + 3) return "";
  return frame.substr(prefix.size(), frame.size() - prefix.size() - 3);
}

// The code, "#" and 32 lower-case hex digits.
inline bool is_sub_room_id(std::string_view id, std::string_view code) {
  if (id.size() != code.size() + 33 || !id.starts_with(code) || id[code.size()] != '#') return false;
  for (char c : id.substr(code.size() + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace quarn::hub::testing
