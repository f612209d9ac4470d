// Public-endpoint budgets with a hand-driven clock: refusals and their waits, refills, the daily
// byte budget, network keys, the bounded table and the environment.
#include "signal-server/limits/ratelimit.hpp"

#include <map>

#include <gtest/gtest.h>

namespace quarn::hub {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;

// Gives a table two clocks that move only when a test moves them: mono drives the hourly request
// meters, now the daily byte budget. The lambdas of clock() hold a pointer to this object, so it
// must outlive the table and not be moved or copied in its place.
struct FakeClock {
  steady::time_point mono = steady::time_point{} + 1000h;
  wall::time_point now = wall::time_point{} + std::chrono::seconds(1700000000);  // 22:13:20 UTC
  BudgetClock clock() {
    return BudgetClock{[this] { return mono; }, [this] { return now; }};
  }
};

// With the defaults v4(10) is 10.0.0.1. A different last byte gives a different key, which the
// tests that fill the table rely on.
RateKey v4(std::uint8_t a, std::uint8_t b = 0, std::uint8_t c = 0, std::uint8_t d = 1) {
  return rate_key(IpAddr::v4({a, b, c, d}));
}

BudgetLimits limits_with(BudgetKind kind, std::uint64_t limit) {
  auto l = default_budget_limits();
  l[static_cast<std::size_t>(kind)] = limit;
  return l;
}

// Spends `n` requests at one moment and returns the result of the next one.
ChargeResult after_spending(BudgetTable& t, BudgetKind kind, const RateKey& key, int n) {
  for (int i = 0; i < n; ++i) EXPECT_FALSE(charge_budget(t, kind, key, 1).limited) << i;
  return charge_budget(t, kind, key, 1);
}

TEST(Budgets, RefusalAfterTheBurstTellsTheWaitForOneToken) {
  struct Case {
    BudgetKind kind;
    std::uint64_t limit;
    std::uint64_t retry_after;
  };
  // The meter starts full and the wait is 3600 s divided by the hourly limit: 3600/20 = 180,
  // 3600/30 = 120, 3600/600 = 6, 3600/1 = 3600.
  for (const auto& c : {Case{BudgetKind::ShareZip, 20, 180}, Case{BudgetKind::PortalPackage, 30, 120},
                        Case{BudgetKind::Logo, 600, 6}, Case{BudgetKind::ShareMeta, 1, 3600}}) {
    FakeClock clock;
    BudgetTable t(limits_with(c.kind, c.limit), clock.clock());
    const auto r = after_spending(t, c.kind, v4(10), static_cast<int>(c.limit));
    EXPECT_TRUE(r.limited) << c.limit;
    EXPECT_EQ(r.retry_after, c.retry_after) << c.limit;
  }
}

TEST(Budgets, AFastRefillNeverSaysZeroSeconds) {
  FakeClock clock;
  BudgetTable t(limits_with(BudgetKind::ShareDl, 1000000), clock.clock());
  // One charge may take the whole burst. A million tokens an hour is one every 3.6 ms, so a wait
  // cut down to whole seconds would be 0; the answer must be at least 1.
  EXPECT_FALSE(charge_budget(t, BudgetKind::ShareDl, v4(10), 1000000).limited);
  const auto r = charge_budget(t, BudgetKind::ShareDl, v4(10), 1);
  EXPECT_TRUE(r.limited);
  EXPECT_EQ(r.retry_after, 1u);
}

TEST(Budgets, TokensComeBackAtTheHourlyRateAndStopAtTheLimit) {
  FakeClock clock;
  BudgetTable t(default_budget_limits(), clock.clock());
  const auto key = v4(10);
  EXPECT_TRUE(after_spending(t, BudgetKind::ShareMeta, key, 600).limited);
  // 5 s earn 5/6 of a token, which is not enough. The refused charge must leave that fraction in
  // place, or the one second added next would not complete the token.
  clock.mono += 5s;  // 600 an hour is one every 6 s
  EXPECT_TRUE(charge_budget(t, BudgetKind::ShareMeta, key, 1).limited);
  clock.mono += 1s;
  EXPECT_FALSE(charge_budget(t, BudgetKind::ShareMeta, key, 1).limited);
  EXPECT_TRUE(charge_budget(t, BudgetKind::ShareMeta, key, 1).limited);
  // Three hours at this rate would earn 1800 tokens, but the meter holds 600 at most, so the 601st
  // charge is refused again.
  clock.mono += 3h;  // idle far longer than an hour: full again, not more
  const auto r = after_spending(t, BudgetKind::ShareMeta, key, 600);
  EXPECT_TRUE(r.limited);
  EXPECT_EQ(r.retry_after, 6u);
  clock.mono -= 10s;  // a clock that reads earlier refills nothing
  EXPECT_TRUE(charge_budget(t, BudgetKind::ShareMeta, key, 1).limited);
}

TEST(Budgets, DailyBytesUntilUtcMidnight) {
  FakeClock clock;
  BudgetTable t(limits_with(BudgetKind::PortalUploadBytes, 1000), clock.clock());
  const auto kind = BudgetKind::PortalUploadBytes;
  EXPECT_FALSE(charge_budget(t, kind, v4(10), 600).limited);
  EXPECT_FALSE(charge_budget(t, kind, v4(10), 400).limited);
  const auto r = charge_budget(t, kind, v4(10), 1);
  EXPECT_TRUE(r.limited);
  EXPECT_EQ(r.retry_after, 86400u - 1700000000u % 86400u);  // 6400 s, not capped at an hour
  // A charge is taken whole or not at all: 1001 does not fit an untouched budget of 1000, and the
  // 1000 that follow still do.
  const auto big = charge_budget(t, kind, v4(11), 1001);
  EXPECT_TRUE(big.limited);
  EXPECT_FALSE(charge_budget(t, kind, v4(11), 1000).limited);  // the refused booking took nothing
  EXPECT_TRUE(charge_budget(t, kind, v4(12), UINT64_MAX).limited);
  // Moves only the wall clock, exactly to midnight. The steady clock stands still, so the new
  // allowance comes from the change of UTC day and not from a refill over time.
  clock.now += std::chrono::seconds(r.retry_after);
  EXPECT_FALSE(charge_budget(t, kind, v4(10), 1000).limited);
}

TEST(Budgets, NetworksShareAndBudgetsDoNot) {
  FakeClock clock;
  BudgetTable t(limits_with(BudgetKind::ShareZip, 1), clock.clock());
  // a and b agree in their first four groups, the /64 prefix, and share one meter; other differs
  // in the fourth group and has its own.
  const auto a = rate_key(*IpAddr::parse("2001:db8:1:2:aaaa::1"));
  const auto b = rate_key(*IpAddr::parse("2001:db8:1:2:bbbb::9"));
  const auto other = rate_key(*IpAddr::parse("2001:db8:1:3::1"));
  EXPECT_EQ(a, b);
  EXPECT_FALSE(charge_budget(t, BudgetKind::ShareZip, a, 1).limited);
  EXPECT_TRUE(charge_budget(t, BudgetKind::ShareZip, b, 1).limited);
  EXPECT_FALSE(charge_budget(t, BudgetKind::ShareZip, other, 1).limited);

  const auto plain = rate_key(*IpAddr::parse("198.51.100.7"));
  const auto mapped = rate_key(*IpAddr::parse("::ffff:198.51.100.7"));
  EXPECT_EQ(plain, mapped);
  EXPECT_NE(plain, rate_key(*IpAddr::parse("::c633:6407")));  // same bytes, other family
  EXPECT_FALSE(charge_budget(t, BudgetKind::ShareZip, plain, 1).limited);
  EXPECT_TRUE(charge_budget(t, BudgetKind::ShareZip, mapped, 1).limited);

  BudgetTable s(default_budget_limits(), clock.clock());
  EXPECT_TRUE(after_spending(s, BudgetKind::ShareMeta, plain, 600).limited);
  EXPECT_FALSE(charge_budget(s, BudgetKind::ShareDl, plain, 1).limited);
}

TEST(Budgets, ABudgetThatIsOffCostsNothing) {
  FakeClock clock;
  BudgetTable t(limits_with(BudgetKind::ShareZip, 0), clock.clock());
  // A limit of 0 means off, not nothing allowed. Such a charge leaves no entry and is not counted
  // as an operation, so it brings the next pruning no nearer.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(charge_budget(t, BudgetKind::ShareZip, v4(10), 1).limited);
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(t.operations(), 0u);
}

TEST(Budgets, AFullTableEvictsTheLeastRecentlyUsedEntry) {
  FakeClock clock;
  BudgetTable t(limits_with(BudgetKind::ShareZip, 1), clock.clock());
  const auto kind = BudgetKind::ShareZip;
  auto key = [](std::uint32_t i) {
    // Spreads the index over the three low bytes, so different indexes below 2^24 give different
    // keys: 300 becomes 10.0.1.44.
    return v4(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
  };
  for (std::uint32_t i = 0; i < BUDGET_TABLE_CAP; ++i) ASSERT_FALSE(charge_budget(t, kind, key(i), 1).limited);
  ASSERT_EQ(t.size(), BUDGET_TABLE_CAP);
  // Every entry is spent, so pruning frees nothing; touching key 0 makes key 1 the oldest.
  EXPECT_TRUE(charge_budget(t, kind, key(0), 1).limited);
  EXPECT_FALSE(charge_budget(t, kind, key(BUDGET_TABLE_CAP), 1).limited);
  EXPECT_EQ(t.size(), BUDGET_TABLE_CAP);
  // Putting key 1 back pushes out key 2, by then the oldest, so the last check looks at key 3.
  EXPECT_FALSE(charge_budget(t, kind, key(1), 1).limited);  // evicted: starts again full
  EXPECT_TRUE(charge_budget(t, kind, key(0), 1).limited);   // kept
  EXPECT_TRUE(charge_budget(t, kind, key(3), 1).limited);   // kept
}

TEST(Budgets, EveryFourThousandNinetySixthChargePrunesIdleEntries) {
  FakeClock clock;
  BudgetLimits limits;
  limits.fill(1000000);
  BudgetTable t(limits, clock.clock());
  for (std::uint8_t i = 0; i < 10; ++i) charge_budget(t, BudgetKind::ShareMeta, v4(20, 0, 0, i), 1);
  charge_budget(t, BudgetKind::PortalUploadBytes, v4(30), 0);  // no bytes used: idle at once
  clock.mono += 2h;                                            // the request meters are full again
  while (t.operations() < BUDGET_PRUNE_EVERY - 1) charge_budget(t, BudgetKind::ShareDl, v4(40), 1);
  // Ten share_meta entries, one for upload bytes and one for share_dl. The idle ones are still
  // here because time alone removes nothing; a charge has to do the pruning.
  EXPECT_EQ(t.size(), 12u);
  // This charge brings the count to BUDGET_PRUNE_EVERY. The entry that stays is the one for
  // v4(40): its tokens were spent after the clock last moved, so it is not full.
  charge_budget(t, BudgetKind::ShareDl, v4(40), 1);
  EXPECT_EQ(t.size(), 1u);
}

TEST(Budgets, LimitsFromTheEnvironment) {
  struct Case {
    const char* value;
    std::uint64_t limit;
  };
  // Blanks around the number and a single plus are accepted, and 0 is a real value that switches
  // the budget off. Text that is not such a number, or is above 2^64 - 1, leaves the default of 20
  // rather than 0 or a clipped number.
  for (const auto& c : {Case{" 5 ", 5}, Case{"+5", 5}, Case{"\t7\n", 7}, Case{"0", 0}, Case{"-5", 20},
                        Case{"5k", 20}, Case{"", 20}, Case{"  ", 20}, Case{"++5", 20}, Case{"+", 20},
                        Case{"18446744073709551615", 18446744073709551615ULL},
                        Case{"18446744073709551616", 20}, Case{"123456789012345678901", 20}}) {
    const std::map<std::string, std::string> env = {{"QUARN_RATE_SHARE_ZIP", c.value}};
    const auto limits = read_budget_limits([&env](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(limits[static_cast<std::size_t>(BudgetKind::ShareZip)], c.limit) << '"' << c.value << '"';
  }
}

TEST(Budgets, PortalUploadBytesFallBackOnlyWhenThePrimaryIsAbsent) {
  auto read = [](std::map<std::string, std::string> env) {
    return read_budget_limits([env](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    })[static_cast<std::size_t>(BudgetKind::PortalUploadBytes)];
  };
  EXPECT_EQ(read({}), 53687091200ULL);
  EXPECT_EQ(read({{"QUARN_PORTAL_IP_DAILY_BYTES", "1000"}}), 1000u);
  // A blank primary counts as absent and lets the second name decide. The "x" below counts as
  // present: it fails to parse and gives the default, and the 1000 is not used.
  EXPECT_EQ(read({{"QUARN_RATE_PORTAL_UPLOAD_BYTES", " "}, {"QUARN_PORTAL_IP_DAILY_BYTES", "1000"}}), 1000u);
  EXPECT_EQ(read({{"QUARN_RATE_PORTAL_UPLOAD_BYTES", "x"}, {"QUARN_PORTAL_IP_DAILY_BYTES", "1000"}}), 53687091200ULL);
  EXPECT_EQ(read({{"QUARN_RATE_PORTAL_UPLOAD_BYTES", "7"}, {"QUARN_PORTAL_IP_DAILY_BYTES", "1000"}}), 7u);
}

TEST(Budgets, StartUpLine) {
  EXPECT_EQ(budgets_line(default_budget_limits()),
            "quarn-signal: public-endpoint IP budgets (per hour; *_bytes per day; 0 = off): portal_package=30 "
            "portal_meta=600 share_meta=600 share_dl=600 share_zip=20 logo=600 portal_upload_bytes=53687091200");
}

TEST(Budgets, ProxyWarningAtMostOnceAMinute) {
  ProxyWarningGate gate;
  const auto t0 = steady::time_point{} + 1000h;
  EXPECT_TRUE(gate.should_log(t0));
  // A refused call must not restart the minute, or the one at t0 + 60 s would be refused too. The
  // minute runs from the last call that was allowed, which is why t0 + 61 s is refused. A time
  // before t0 is refused as well.
  EXPECT_FALSE(gate.should_log(t0 + 59s));
  EXPECT_FALSE(gate.should_log(t0 - 1s));
  EXPECT_TRUE(gate.should_log(t0 + 60s));
  EXPECT_FALSE(gate.should_log(t0 + 61s));
}

}  // namespace
}  // namespace quarn::hub
