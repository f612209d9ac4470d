// The relay's per-address bookkeeping: admission counts, the byte rate setting and the token
// bucket, driven by a hand-moved clock and a sleeper that only records.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "signal-server/signalling/detail/relay_tcp.hpp"

namespace quarn::hub {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

const IpAddr A = *IpAddr::parse("127.0.0.1");
const IpAddr B = *IpAddr::parse("::1");

// Unset, malformed and negative values fall back to 16777216, and so does a number followed by
// other text, such as 12x. Zero is kept as a rate of its own, and white space around a number, a
// leading plus and an exponent are accepted.
TEST(RelayRate, EnvironmentValues) {
  const struct {
    std::optional<std::string> value;
    double rate;
  } cases[] = {
      {std::nullopt, 16777216}, {"", 16777216},  {"abc", 16777216},  {"-1", 16777216}, {"-0.5", 16777216},
      {"nan", 16777216},        {"12x", 16777216}, {"+-5", 16777216}, {"0", 0},          {" 1000 ", 1000},
      {"\t2.5e3\n", 2500},      {"+7", 7},          {"0.5", 0.5},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_relay_tcp_rate(c.value), c.rate) << c.value.value_or("(unset)");
}

TEST(RelayRate, BucketHoldsAtLeastOneRead) {
  // The capacity is the larger of the rate and 16384. With a bucket of 1000, a charge of 16384
  // could never be covered, however long it waited.
  EXPECT_EQ(RelayAddrTable(1000).capacity(), 16384);
  EXPECT_EQ(RelayAddrTable(1e6).capacity(), 1e6);
}

TEST(RelayAddrTable, CountsTasksPerAddressAndForgetsTheLast) {
  RelayAddrTable t(0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.admit(A, 3));
  EXPECT_FALSE(t.admit(A, 3));
  EXPECT_TRUE(t.admit(B, 3));
  EXPECT_EQ(t.entry(A)->active, 3u);
  t.release(A);
  EXPECT_TRUE(t.admit(A, 3));
  // The count is back at 3 after the release and the new admission, so three releases reach zero
  // and remove the entry.
  for (int i = 0; i < 3; ++i) t.release(A);
  EXPECT_FALSE(t.entry(A));
  t.release(A);  // nothing left to release
  // The one left is B: the extra release neither touched it nor made a new entry for A.
  EXPECT_EQ(t.size(), 1u);
}

TEST(RelayPermitPool, TakesWithoutWaitingAndGivesBack) {
  RelayPermitPool pool(2);
  EXPECT_TRUE(pool.try_acquire());
  EXPECT_TRUE(pool.try_acquire());
  EXPECT_FALSE(pool.try_acquire());
  pool.release();
  EXPECT_TRUE(pool.try_acquire());
}

TEST(RelayConnGuard, ReleasesCountAndPermitOnce) {
  auto table = std::make_shared<RelayAddrTable>(0);
  auto pool = std::make_shared<RelayPermitPool>(1);
  ASSERT_TRUE(pool->try_acquire());
  ASSERT_TRUE(table->admit(A, 64));
  {
    // The guard takes over the permit and the count obtained above; it does not acquire them
    // itself.
    RelayConnGuard g(table, A, pool);
    RelayConnGuard moved(std::move(g));
    moved.release_relay_conn_guard();
    EXPECT_FALSE(table->entry(A));
    EXPECT_EQ(pool->available(), 1u);
  }
  // Still 1 after both guards are destroyed. A second release by either of them would have raised
  // it to 2.
  EXPECT_EQ(pool->available(), 1u);
}

// The throttle against a clock that only its sleeper moves.
struct Bucket {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point(1h);
  std::vector<std::chrono::nanoseconds> sleeps;
  std::vector<double> tokens_at_sleep;
  RelayAddrTable table;

  // The table's clock reads `now` through this object, so a Bucket must stay where it was built
  // and not be copied or moved.
  explicit Bucket(double rate) : table(rate, [this] { return now; }) {}

  // Runs one throttle call to its end on a context of its own. Nothing waits in real time, so
  // run() returns when the coroutine is done, and the sleeper it uses is still alive then.
  void charge(const IpAddr& addr, std::size_t n) {
    RelaySleeper sleeper = [this, addr](std::chrono::nanoseconds d) -> asio::awaitable<bool> {
      sleeps.push_back(d);
      auto e = table.entry(addr);
      // Taken before the clock moves, so it shows what the bucket holds during the wait; -1 stands
      // for an address without an entry.
      tokens_at_sleep.push_back(e ? e->tokens : -1);
      now += d;
      co_return true;
    };
    asio::io_context io;
    auto done = asio::co_spawn(io, relay_tcp_throttle(table, addr, n, sleeper), asio::use_future);
    io.run();
    EXPECT_TRUE(done.get());
  }
};

TEST(RelayThrottle, ANewAddressStartsWithOneSecondOfBytes) {
  Bucket b(1000);
  ASSERT_TRUE(b.table.admit(A, 64));
  EXPECT_EQ(b.table.entry(A)->tokens, 1000);
  b.charge(A, 1000);
  EXPECT_TRUE(b.sleeps.empty());
  EXPECT_EQ(b.table.entry(A)->tokens, 0);
}

TEST(RelayThrottle, AFullReadWaitsForTheMissingBytesWithoutTakingAny) {
  Bucket b(1000);
  ASSERT_TRUE(b.table.admit(A, 64));
  b.charge(A, 16384);
  ASSERT_EQ(b.sleeps.size(), 1u);
  // (16384 - 1000) / 1000 = 15.384 s.
  EXPECT_NEAR(std::chrono::duration<double>(b.sleeps[0]).count(), 15.384, 1e-6);
  // The 1000 tokens are still there during the wait: the charge is taken in one piece once it is
  // covered.
  EXPECT_EQ(b.tokens_at_sleep[0], 1000);
  EXPECT_NEAR(b.table.entry(A)->tokens, 0, 1e-6);
}

TEST(RelayThrottle, RefillIsCappedAtTheBucket) {
  Bucket b(1000);
  ASSERT_TRUE(b.table.admit(A, 64));
  // An hour at 1000 a second would add 3,600,000 tokens. The cap holds them at 16384, just enough
  // for the charge below, which leaves 0.
  b.now += 1h;
  b.charge(A, 16384);
  EXPECT_TRUE(b.sleeps.empty());
  EXPECT_EQ(b.table.entry(A)->tokens, 0);
}

TEST(RelayThrottle, ConnectionsOfOneAddressShareItsBucket) {
  Bucket b(1000);
  ASSERT_TRUE(b.table.admit(A, 64));
  // Raises the count but must not top up the bucket, or the second charge to this address would
  // not have to wait.
  ASSERT_TRUE(b.table.admit(A, 64));
  ASSERT_TRUE(b.table.admit(B, 64));
  b.charge(A, 600);  // first connection
  b.charge(B, 600);  // another address has its own bucket
  EXPECT_TRUE(b.sleeps.empty());
  b.charge(A, 600);  // second connection: only 400 left
  ASSERT_EQ(b.sleeps.size(), 1u);
  // 200 bytes are missing at 1000 a second.
  EXPECT_NEAR(std::chrono::duration<double>(b.sleeps[0]).count(), 0.2, 1e-6);
}

TEST(RelayThrottle, UnknownAddressesAndRateZeroAreNotLimited) {
  Bucket gone(1000);
  // The address was not admitted, so there is no bucket to charge; the call passes and must not
  // create one.
  gone.charge(A, 16384);
  gone.charge(A, 16384);
  EXPECT_TRUE(gone.sleeps.empty());
  EXPECT_FALSE(gone.table.entry(A));

  Bucket off(0);
  ASSERT_TRUE(off.table.admit(A, 64));
  for (int i = 0; i < 10; ++i) off.charge(A, 16384);
  EXPECT_TRUE(off.sleeps.empty());
}

TEST(RelayThrottle, AClockGoingBackwardsRefillsNothing) {
  Bucket b(1000);
  ASSERT_TRUE(b.table.admit(A, 64));
  // Counted as it stands, the step back would take 10,000 tokens away. It has to count as no time
  // at all, so the first 1000 still cover the charge.
  b.now -= 10s;
  b.charge(A, 1000);
  EXPECT_TRUE(b.sleeps.empty());
  EXPECT_EQ(b.table.entry(A)->tokens, 0);
}

}  // namespace
}  // namespace quarn::hub
