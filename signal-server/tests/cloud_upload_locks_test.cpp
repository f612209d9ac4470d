// The per-key locks: one holder per key at a time, other keys free, and no entry kept once unused.
#include "signal-server/cloud/cloud_upload_locks.hpp"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/runtime.hpp"
#include "signal-server/tests/hub_test_util.hpp"

namespace quarn::hub {
namespace {

TEST(KeyLocks, OneHolderPerKeyAndNothingKeptOnceUnused) {
  Runtime rt{2};
  KeyLocks locks;
  std::atomic<bool> second_held{false};
  auto first = std::make_shared<std::optional<KeyLock>>();
  testing::run(rt, [&]() -> boost::asio::awaitable<void> {
    first->emplace(co_await locks.lock("users/a/f.txt"));
    // Another key is not held up.
    auto other = co_await locks.lock("users/a/g.txt");
    co_return;
  }());
  EXPECT_EQ(locks.size(), 1u);
  boost::asio::co_spawn(rt.executor(), [&]() -> boost::asio::awaitable<void> {
    auto held = co_await locks.lock("users/a/f.txt");
    second_held = true;
  }, boost::asio::detached);
  EXPECT_FALSE(second_held.load());
  first->reset();
  EXPECT_TRUE(testing::eventually([&] { return second_held.load(); }));
  EXPECT_TRUE(testing::eventually([&] { return locks.size() == 0; }));
}

}  // namespace
}  // namespace quarn::hub
