// The adaptive HTTP/2 window on synthetic samples: bytes per PING round trip against the window.

#include "core/detail/h2_window.hpp"

#include <gtest/gtest.h>

namespace quarn::http::detail {
namespace {

struct Step {
  std::vector<std::size_t> data;  // frames of one round trip
  std::optional<H2Windows> grown;
};

TEST(BdpEstimator, GrowsWhenASampleFillsMostOfTheWindow) {
  const Step steps[] = {
      {{16384, 16384, 10000}, std::nullopt},          // 42,768 of 65,535: below two thirds
      {{16384, 16384, 16384}, H2Windows{98304, 393216}},  // 49,152: twice the sample
      {{30000, 30000}, std::nullopt},                // 60,000 of 98,304
      {{98304}, H2Windows{196608, 786432}},
      {{}, std::nullopt},                            // a PING with no data after it
  };
  BdpEstimator e;
  EXPECT_EQ(e.windows(), H2_ADAPTIVE_START);
  for (const auto& step : steps) {
    bool pinged = false;
    for (std::size_t i = 0; i < step.data.size(); ++i) {
      const bool ping = e.on_data(step.data[i]);
      EXPECT_EQ(ping, i == 0) << "one PING per round trip";
      pinged |= ping;
    }
    if (!pinged) {
      EXPECT_EQ(e.on_ping_ack(), std::nullopt) << "an answer to no PING of ours";
      continue;
    }
    EXPECT_EQ(e.on_ping_ack(), step.grown);
  }
}

TEST(BdpEstimator, StaysWithinTheCeilings) {
  BdpEstimator e;
  for (int round = 0; round < 40; ++round) {
    e.on_data(1);
    e.on_data(static_cast<std::size_t>(e.windows().stream));  // the sender always fills the window
    e.on_ping_ack();
    EXPECT_LE(e.windows().stream, H2_ADAPTIVE_CEILING.stream);
    EXPECT_LE(e.windows().connection, H2_ADAPTIVE_CEILING.connection);
    EXPECT_GE(e.windows().connection, e.windows().stream);
  }
  EXPECT_EQ(e.windows(), H2_ADAPTIVE_CEILING);
  e.on_data(1 << 30);
  EXPECT_EQ(e.on_ping_ack(), std::nullopt);
}

}  // namespace
}  // namespace quarn::http::detail
