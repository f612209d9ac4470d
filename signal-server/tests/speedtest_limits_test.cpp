/*
 * Checks the two per-address limits on speed tests, streams open at once and bytes per UTC day, by
 * calling the limit functions directly without a server. A stream slot is an object whose
 * destruction gives the place back. The daily budget is a charge that adds to the address's usage
 * and tells whether it still fits. Budget tests run on a manual clock, so a day passes without
 * waiting.
 */
#include "signal-server/limits/speedtest_limits.hpp"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "signal-server/tests/auth_fixture.hpp"

namespace quarn::hub {
namespace {

const IpAddr A = *IpAddr::parse("198.51.100.1");
const IpAddr B = *IpAddr::parse("2001:db8::1");

// The map is shared state, so even its size is read under its mutex.
std::size_t slot_entries(SpeedtestLimits& l) {
  std::lock_guard lock(l.slots_mutex);
  return l.slots.size();
}

TEST(SpeedtestLimits, FortyStreamsPerAddressAndTheEntryGoesWithTheLast) {
  auto limits = std::make_shared<SpeedtestLimits>();
  std::vector<SpeedtestSlot> held;
  for (int i = 0; i < 40; ++i) {
    auto slot = acquire_speedtest_slot(limits, A);
    ASSERT_TRUE(slot) << i;
    held.push_back(std::move(*slot));
  }
  EXPECT_FALSE(acquire_speedtest_slot(limits, A));
  auto other = acquire_speedtest_slot(limits, B);
  EXPECT_TRUE(other);
  // Destroying one slot makes room for exactly one more: the next request succeeds and the one
  // after it fails.
  held.pop_back();
  auto again = acquire_speedtest_slot(limits, A);
  EXPECT_TRUE(again);
  EXPECT_FALSE(acquire_speedtest_slot(limits, A));
  other.reset();
  again.reset();
  held.clear();
  EXPECT_EQ(slot_entries(*limits), 0u);
}

class SpeedtestBudget : public ::testing::Test {
 protected:
  void SetUp() override { set_app_clock(&clock_); }
  // The clock is installed globally and dies with the fixture, so it has to be taken out again
  // before that.
  void TearDown() override { set_app_clock(nullptr); }
  testing::ManualClock clock_;
};

TEST_F(SpeedtestBudget, SpentBudgetStaysSpentUntilMidnight) {
  SpeedtestLimits l;
  l.budget_override = 1000;
  EXPECT_TRUE(charge_speedtest_budget(l, A, 0));
  EXPECT_TRUE(charge_speedtest_budget(l, A, 1000));
  EXPECT_TRUE(charge_speedtest_budget(l, A, 0));  // exactly at the budget
  // The refused byte is still added, which brings usage to 1001; that is why even a charge of 0
  // fails afterwards.
  EXPECT_FALSE(charge_speedtest_budget(l, A, 1));
  EXPECT_FALSE(charge_speedtest_budget(l, A, 0));
  EXPECT_TRUE(charge_speedtest_budget(l, B, 1000));  // per address
  // The fixture's clock starts on a whole second; move to the next UTC day.
  const auto now = speedtest_day(clock_.wall_now());
  while (speedtest_day(clock_.wall_now()) == now) clock_.advance(std::chrono::hours(1));
  EXPECT_TRUE(charge_speedtest_budget(l, A, 0));
  EXPECT_EQ(l.usage.at(A).used, 0u);
  EXPECT_EQ(l.usage.at(A).day, now + 1);
}

TEST_F(SpeedtestBudget, UsageSaturates) {
  SpeedtestLimits l;
  constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(charge_speedtest_budget(l, A, MAX));
  EXPECT_FALSE(charge_speedtest_budget(l, A, MAX));
  // Plain addition would wrap to MAX - 1.
  EXPECT_EQ(l.usage.at(A).used, MAX);
}

TEST_F(SpeedtestBudget, OnlyEntriesOfOtherDaysAreSwept) {
  SpeedtestLimits l;
  // Spreads the index over the last three bytes: 4999 becomes 10.0.19.135.
  auto addr = [](std::uint32_t i) {
    return IpAddr::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                       static_cast<std::uint8_t>(i)});
  };
  for (std::uint32_t i = 0; i < 5000; ++i) charge_speedtest_budget(l, addr(i), 1);
  charge_speedtest_budget(l, A, 0);
  EXPECT_EQ(l.usage.size(), 5001u);
  // 25 hours reach another UTC day from any starting hour. The next charge then drops all 5001 old
  // entries and adds its own.
  clock_.advance(std::chrono::hours(25));
  charge_speedtest_budget(l, B, 0);
  EXPECT_EQ(l.usage.size(), 1u);
  EXPECT_TRUE(l.usage.contains(B));
}

TEST(SpeedtestDailyBudget, ParsesTheVariable) {
  constexpr std::uint64_t DEFAULT = std::uint64_t{1} << 36;
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t want;
  };
  // The largest 64-bit value is accepted; one more overflows and gives the default, as zero does.
  for (const auto& c : {Case{" 1000 ", 1000}, Case{"+7", 7}, Case{"0", DEFAULT}, Case{"-5", DEFAULT},
                        Case{"+", DEFAULT}, Case{"abc", DEFAULT}, Case{"", DEFAULT}, Case{std::nullopt, DEFAULT},
                        Case{"18446744073709551615", 18446744073709551615u},
                        Case{"18446744073709551616", DEFAULT}, Case{"12 3", DEFAULT}}) {
    EXPECT_EQ(parse_speedtest_daily_budget(c.text), c.want) << (c.text ? *c.text : "(unset)");
  }
}

}  // namespace
}  // namespace quarn::hub
