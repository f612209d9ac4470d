// The distance of a Unix time from now, as the tag commands print it.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cli/shell/relative_time.hpp"

namespace quarn::cli {
namespace {

TEST(RelativeTime, UnitsAndDirection) {
  // Units are cut, not rounded: 119 s is "1m" and 90 minutes ahead is "1h". Zero and negative
  // times give a dash. The INT64_MAX row checks that a huge distance is still divided correctly
  // into days.
  constexpr std::int64_t NOW = 1'700'000'000;
  struct Case {
    std::int64_t ts;
    const char* text;
  };
  const Case cases[] = {
      {0, "—"},
      {-5, "—"},
      {NOW, "0s ago"},
      {NOW + 1, "1s from now"},
      {NOW - 59, "59s ago"},
      {NOW - 60, "1m ago"},
      {NOW - 119, "1m ago"},
      {NOW - 3599, "59m ago"},
      {NOW - 3600, "1h ago"},
      {NOW - 86399, "23h ago"},
      {NOW - 86400, "1d ago"},
      {NOW + 90 * 60, "1h from now"},
      {NOW + 400 * 86400, "400d from now"},
      {INT64_MAX, "106751991147624d from now"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_relative_time(c.ts, NOW), c.text) << c.ts;
}

TEST(RelativeTime, AgainstTheWallClock) {
  // Without a second argument the real clock counts, so only the ending of the day count is fixed.
  EXPECT_EQ(format_relative_time(0), "—");
  EXPECT_TRUE(format_relative_time(1).ends_with("d ago"));
}

}  // namespace
}  // namespace quarn::cli
