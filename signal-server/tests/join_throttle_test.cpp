// The join throttle under a clock that moves only when told.
#include "signal-server/limits/join_throttle.hpp"

#include <gtest/gtest.h>

#include "signal-server/tests/auth_fixture.hpp"

namespace quarn::hub {
namespace {

using std::chrono::milliseconds;
using testing::ManualClock;

TEST(CodeFingerprint, SipHash13WithZeroKeysAndTheStringEnd) {
  // The same values as the hash of a text under the standard zero-key SipHash-1-3.
  EXPECT_EQ(code_fingerprint(""), 3476900567878811119ULL);
  EXPECT_EQ(code_fingerprint("abc"), 17224545590736200989ULL);
  EXPECT_EQ(code_fingerprint("ABCD-1234-xyz"), 3111378193064138699ULL);
}

class Throttle : public ::testing::Test {
 protected:
  bool join(const char* code) { return throttle_.check_rate_limit(addr_, code); }
  double allowance() { return throttle_.entry(addr_)->allowance; }
  // `n` joins, each with a code different from the one before.
  int changes(int n) {
    int allowed = 0;
    for (int i = 0; i < n; ++i) allowed += throttle_.check_rate_limit(addr_, "c" + std::to_string(next_++));
    return allowed;
  }

  ManualClock clock_;
  JoinThrottle throttle_{&clock_};
  IpAddr addr_ = *IpAddr::parse("203.0.113.9");
  int next_ = 0;
};

TEST_F(Throttle, BurstThenSteadyRate) {
  EXPECT_TRUE(join("first"));
  EXPECT_EQ(allowance(), 120.0);
  EXPECT_EQ(changes(120), 120);
  EXPECT_EQ(allowance(), 0.0);
  EXPECT_TRUE(join("c119"));  // the last allowed code again costs nothing
  EXPECT_FALSE(join("X"));
  EXPECT_EQ(throttle_.refused(), 1u);
  EXPECT_FALSE(join("X"));  // a refused code is still a change
  EXPECT_EQ(throttle_.refused(), 2u);
  clock_.advance(milliseconds(200));
  EXPECT_TRUE(join("X"));
  EXPECT_EQ(allowance(), 0.0);
  EXPECT_FALSE(join("Y"));
  clock_.advance(milliseconds(24'000));
  EXPECT_TRUE(join("X"));  // same code: free, but the refill is stored
  EXPECT_EQ(allowance(), 120.0);
  clock_.advance(milliseconds(60'000));
  EXPECT_TRUE(join("X"));
  EXPECT_EQ(allowance(), 120.0);  // capped
}

TEST_F(Throttle, FractionsAreKept) {
  EXPECT_TRUE(join("a"));
  EXPECT_EQ(changes(120), 120);
  clock_.advance(milliseconds(100));
  EXPECT_FALSE(join("b"));
  EXPECT_EQ(allowance(), 0.5);
  clock_.advance(milliseconds(100));
  EXPECT_TRUE(join("b"));
  EXPECT_EQ(allowance(), 0.0);
}

TEST_F(Throttle, AlternatingCodesCostEveryTime) {
  EXPECT_TRUE(join("a"));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(join(i % 2 ? "a" : "b"));
  EXPECT_EQ(allowance(), 110.0);
}

TEST_F(Throttle, WholeAddressesAreKeys) {
  const auto a = *IpAddr::parse("2001:db8:1:2::1");
  const auto b = *IpAddr::parse("2001:db8:1:2::2");
  EXPECT_TRUE(throttle_.check_rate_limit(a, "one"));
  EXPECT_TRUE(throttle_.check_rate_limit(a, "two"));
  EXPECT_TRUE(throttle_.check_rate_limit(b, "one"));
  EXPECT_EQ(throttle_.entry(a)->allowance, 119.0);
  EXPECT_EQ(throttle_.entry(b)->allowance, 120.0);
  EXPECT_EQ(throttle_.size(), 2u);
}

IpAddr numbered(std::uint32_t i) {
  return IpAddr::v4({10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                     static_cast<std::uint8_t>(i)});
}

TEST_F(Throttle, TableStaysBoundedUnderAHundredThousandAddresses) {
  // One address spends its whole burst and keeps trying while 100,000 others each change code
  // once at the same instant, so none of them has refilled.
  EXPECT_TRUE(join("first"));
  EXPECT_EQ(changes(120), 120);
  for (std::uint32_t i = 0; i < 100'000; ++i) {
    throttle_.check_rate_limit(numbered(i), "a");
    throttle_.check_rate_limit(numbered(i), "b");
    if (i % 1000 == 0) {
      EXPECT_FALSE(join("again"));
    }
    ASSERT_LE(throttle_.size(), JOIN_TABLE_MAX);
  }
  // The busy address is still held and still throttled; the latest comers are held as they are;
  // the earliest made room.
  EXPECT_FALSE(join("again"));
  EXPECT_LT(allowance(), 1.0);
  EXPECT_EQ(throttle_.entry(numbered(99'999))->allowance, 119.0);
  EXPECT_FALSE(throttle_.entry(numbered(0)));
  EXPECT_GE(throttle_.size(), JOIN_TABLE_MAX * 3 / 4);

  // 24 s later every entry has refilled and answers like a new one: joins drop them as they come.
  clock_.advance(milliseconds(24'000));
  for (std::uint32_t i = 0; i < 1000; ++i) throttle_.check_rate_limit(numbered(200'000 + i), "a");
  EXPECT_LT(throttle_.size(), 100u);
  EXPECT_TRUE(join("again"));
}

TEST_F(Throttle, ARefilledEntryOfAnotherAddressLeavesTheCallersOwnAlone) {
  // Alone in the table, the caller's full entry still remembers its last code: a change costs 1.
  EXPECT_TRUE(join("a"));
  clock_.advance(milliseconds(60'000));
  EXPECT_TRUE(join("b"));
  EXPECT_EQ(allowance(), 119.0);
  EXPECT_EQ(throttle_.size(), 1u);
}

}  // namespace
}  // namespace quarn::hub
