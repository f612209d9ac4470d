// The hub's clock in whole Unix seconds.
#include "signal-server/base/unix_time.hpp"

#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

using namespace std::chrono_literals;

// Checks that unix_seconds drops the fraction (1999 ms gives 1) and gives 0 for times before 1970,
// and that unix_now returns a plausible present-day value.
TEST(HubHelpers, UnixSecondsTruncateAndNeverGoNegative) {
  const std::chrono::system_clock::time_point epoch{};
  EXPECT_EQ(unix_seconds(epoch - 24h * 365), 0u);
  EXPECT_EQ(unix_seconds(epoch - 1ms), 0u);
  EXPECT_EQ(unix_seconds(epoch + 1999ms), 1u);
  EXPECT_EQ(unix_seconds(epoch + 1700000000s + 999ms), 1700000000u);
  const auto now = unix_now();
  EXPECT_GT(now, 1700000000u);
}

}  // namespace
}  // namespace quarn::hub
