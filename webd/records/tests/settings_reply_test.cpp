// The settings record as the daemon's settings replies write it: unset members left out, so the
// only null a reply can hold is a bandwidth figure that is not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/settings/settings.hpp"

namespace quarn::webd::records {
namespace {

TEST(SettingsReply, OnlyANonFiniteBandwidthIsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::optional<double> bandwidth;
    bool has_null;
  } cases[] = {{std::nullopt, false}, {0.0, false}, {12.5, false}, {nan, true}, {inf, true}, {-inf, true}};
  for (const auto& c : cases) {
    AppSettings s;
    s.bandwidth_mbps = c.bandwidth;
    const auto text = encode_app_settings(s);
    EXPECT_EQ(text.find("null") != std::string::npos, c.has_null) << text;
    EXPECT_EQ(text.find("\"bandwidth_mbps\":null") != std::string::npos, c.has_null) << text;
    EXPECT_EQ(text.find("bandwidth_mbps") != std::string::npos, c.bandwidth.has_value()) << text;
  }
}

}  // namespace
}  // namespace quarn::webd::records
