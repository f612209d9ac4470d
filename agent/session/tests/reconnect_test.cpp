/*
 * Checks the reconnect decisions as plain function calls, with no network and no waiting. The draw
 * that spreads a delay is passed in as a callable, so the ends of its range can be hit exactly.
 * effective_reconnect_policy gives two results, the policy it returns and the overall limit it
 * changes through its last argument, and the tests look at both. The retry rules are fed
 * hand-built errors, so that kind, text and the peer's own kind can be set against each other.
 */
#include "agent/session/reconnect.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "core/proto.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// A draw of zero adds nothing, so the delay lands on the bottom of its range, which is half the
// upper bound.
constexpr auto LOW = [] { return std::uint64_t{0}; };
// The largest draw there is: if it were added without being reduced first, the delay would leave
// its range.
constexpr auto HIGH = [] { return std::numeric_limits<std::uint64_t>::max(); };

TEST(BackoffTest, StandardPolicyDoublesUpToTheCap) {
  const auto policy = standard_reconnect_policy();
  struct Case {
    std::uint32_t attempt;
    milliseconds low, high;
  };
  // The upper bound is 1000ms doubled for each attempt after the first, then cut to 20s: attempt 5
  // gives 1000 * 16 = 16000ms, while attempt 6 would give 32000ms and stops at 20000ms. Attempt 0
  // counts like attempt 1, and attempt 40 shows that a large exponent does no harm.
  const Case cases[] = {{0, 500ms, 1000ms},   {1, 500ms, 1000ms},     {2, 1000ms, 2000ms},
                        {5, 8000ms, 16000ms}, {6, 10000ms, 20000ms},  {7, 10000ms, 20000ms},
                        {40, 10000ms, 20000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attempt);
    EXPECT_EQ(backoff_delay(policy, c.attempt, LOW), c.low);
    // The remainder of the draw modulo half + 1 is at most half: the top of the range is reached
    // with a draw of exactly half.
    const auto half = static_cast<std::uint64_t>(c.high.count() / 2);
    EXPECT_EQ(backoff_delay(policy, c.attempt, [half] { return half; }), c.high);
    const auto any = backoff_delay(policy, c.attempt, HIGH);
    EXPECT_GE(any, c.low);
    EXPECT_LE(any, c.high);
  }
}

TEST(BackoffTest, SubMillisecondBaseGivesNoWait) {
  ReconnectPolicy policy;
  // 999us is 0 whole milliseconds, and doubling zero stays zero, so attempt 30 waits no longer
  // than attempt 1. With half at 0 the draw is taken modulo 1, so even HIGH adds nothing.
  policy.base_delay = 999us;
  for (std::uint32_t attempt : {1u, 2u, 10u, 30u}) EXPECT_EQ(backoff_delay(policy, attempt, HIGH), 0ms);
}

TEST(BackoffTest, HugeBaseSaturatesToTheCap) {
  ReconnectPolicy policy;
  policy.base_delay = std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  policy.max_delay = 20s;
  // The bound is cut to 20s, so half is 10000, and 10000 modulo 10001 puts the full half on top.
  EXPECT_EQ(backoff_delay(policy, 30, [] { return std::uint64_t{10000}; }), 20000ms);
  EXPECT_EQ(backoff_delay(policy, 30, LOW), 10000ms);
  // Without a useful cap the bound is the saturated scaled value, still without overflow.
  policy.max_delay = std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max());
  const auto wait = backoff_delay(policy, 30, HIGH);
  // The wait counts milliseconds, so the nanosecond maximum is divided by 1'000'000 and then
  // halved for the bottom of the range. A wrapped product would show as a negative or far smaller
  // count.
  EXPECT_GE(wait.count(), std::numeric_limits<std::int64_t>::max() / 1'000'000 / 2);
}

TEST(ReconnectPolicyTest, PersistenceSwapsOnlyTheExactStandardPolicy) {
  std::optional<std::chrono::nanoseconds> limit;
  EXPECT_EQ(effective_reconnect_policy(standard_reconnect_policy(), false, limit), standard_reconnect_policy());
  EXPECT_EQ(limit, std::nullopt);

  const auto persistent = effective_reconnect_policy(standard_reconnect_policy(), true, limit);
  EXPECT_EQ(persistent, (ReconnectPolicy{1s, 20s, 900s, 200}));
  EXPECT_EQ(limit, std::chrono::nanoseconds(900s));

  ReconnectPolicy custom = standard_reconnect_policy();
  custom.max_attempts = 13;
  // The call above left 900s here, which would hide whether this call sets a limit.
  limit.reset();
  EXPECT_EQ(effective_reconnect_policy(custom, true, limit), custom);
  EXPECT_EQ(limit, std::nullopt);  // its budget is zero

  custom.total_budget = 120s;
  // A custom policy is not swapped, yet under persistence its budget still acts on the limit.
  limit = 60s;
  EXPECT_EQ(effective_reconnect_policy(custom, true, limit), custom);
  EXPECT_EQ(limit, std::chrono::nanoseconds(120s));  // a shorter limit is raised
}

TEST(ReconnectPolicyTest, PersistenceKeepsALongerOverallLimit) {
  std::optional<std::chrono::nanoseconds> limit = std::chrono::hours(1);
  // The swapped-in budget of 900s is shorter than the hour, so the limit stays: it is raised to
  // the budget, not replaced by it.
  effective_reconnect_policy(standard_reconnect_policy(), true, limit);
  EXPECT_EQ(limit, std::chrono::nanoseconds(std::chrono::hours(1)));
}

// Retry or give up, per kind; the peer's own kind decides for an error that is its report.
TEST(RetryRuleTest, KindsFirstThenTheConnectionClass) {
  struct Case {
    ErrorKind kind;
    const char* message;
    bool first_attempt_retried;  // no attempt reached the hub before
    bool later_retried;          // the hub was reached before
  };
  // Only the Unreachable row differs between the two columns. The Locked row mentions a lost
  // connection and is still final, because the kind decides.
  const Case cases[] = {
      {ErrorKind::Conflict, "signal: this code is already in use", false, false},
      {ErrorKind::Invalid, "signal: code too long", false, false},
      {ErrorKind::Invalid, "signal dial: URL error: unsupported URL scheme: http", false, false},
      {ErrorKind::Invalid, "signal dial: bad url: need more", false, false},
      {ErrorKind::Auth, "peer fingerprint changed on reconnect", false, false},
      {ErrorKind::Locked, "profile is locked (connection lost)", false, false},
      {ErrorKind::Unreachable, "signal dial 127.0.0.1:9: Connection refused", false, true},
      {ErrorKind::Timeout, "timed out waiting for peer", true, true},
      {ErrorKind::Closed, "signal closed before peer joined", true, true},
      {ErrorKind::ConnectionLost, "signal dial: resolve hub.example: Host not found", true, true},
      {ErrorKind::ConnectionLost, "connection reset by peer", true, true},
      {ErrorKind::Io, "no space left on device", false, false},
      {ErrorKind::Other, "bad catalog: names", false, false},
      {ErrorKind::Other, "connection lost, said nobody", false, false},  // a text alone decides nothing
      {ErrorKind::Cancelled, "transfer cancelled by the peer", false, false},
      {ErrorKind::Paused, "paused by client", false, false},
  };
  for (const auto& c : cases) {
    const Error e(c.kind, c.message);
    EXPECT_EQ(worth_retrying(e, false), c.first_attempt_retried) << c.message;
    EXPECT_EQ(worth_retrying(e, true), c.later_retried) << c.message;
  }
  // The peer's kind outweighs the local one: a connection it closed over a refused code is final.
  EXPECT_TRUE(worth_retrying(Error(ErrorKind::Other, WireErrorKind::PeerGone, "peer error: gone"), false));
  // ConnectionLost with the hub reached before would be retried by its local kind, as the table
  // shows, so the false can come only from SasRejected.
  EXPECT_FALSE(worth_retrying(
      Error(ErrorKind::ConnectionLost, WireErrorKind::SasRejected, "read hello: closed by peer: 0: SAS not confirmed"),
      true));
  EXPECT_FALSE(reached_the_hub(Error(ErrorKind::Unreachable, "signal dial 127.0.0.1:9: Connection refused")));
  EXPECT_FALSE(reached_the_hub(Error(ErrorKind::Invalid, "signal dial: bad url: no host")));
  EXPECT_TRUE(reached_the_hub(Error(ErrorKind::Timeout, "timed out waiting for peer")));
}

}  // namespace
}  // namespace quarn
