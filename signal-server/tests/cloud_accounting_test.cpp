// Stored bytes and monthly traffic on a real PostgreSQL: reservations checked and booked in one
// transaction, refunds, the egress check and its bookings, and the month they are kept under.
#include "signal-server/cloud/cloud_accounting.hpp"

#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "core/runtime.hpp"
#include "signal-server/cloud/cloud_db.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::hub {
namespace {

constexpr std::int64_t MIB = 1 << 20;
// Passed in with the calls, so the real date has no effect on the rows.
const std::string MONTH = "2031-07";

// SetUp creates a database for the test. The code under test goes through config's pool on the
// threads of rt_, while the checks read the tables over connections of their own. rt_ is declared
// after config and so is destroyed before it.
class CloudAccounting : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    // A skip inside the base SetUp only returns from that function, so it has to be asked for here
    // before the database is created.
    if (IsSkipped()) return;
    create_database("accounting");
    config = make_config(url(), HUB_POOL_SIZE);
  }

  // The three figures of a plan are storage, monthly ingress and monthly egress. They matter where
  // the limits are looked up by plan, as in the egress check; reservations get theirs as an
  // argument.
  static std::shared_ptr<CloudConfig> make_config(const std::string& address, std::size_t pool_size) {
    auto c = std::make_shared<CloudConfig>();
    c->db = std::make_shared<ConnectionPool>(address, pool_size);
    // Small allowances keep the figures readable.
    c->limits_override = {{"free", {100, 100, 100}}, {"premium", {1000, 1000, 1000}}};
    return c;
  }

  template <class T>
  T on_rt(boost::asio::awaitable<T> task) {
    return testing::run(rt_, std::move(task));
  }
  CloudResult<void> reserve(const std::string& sub, CloudLimits limits, std::uint64_t size, Plan plan = Plan::Basic) {
    return on_rt(reserve_upload_quota(*config, sub, plan, limits, MONTH, size));
  }

  pqxx::result sql(const std::string& text) {
    pqxx::connection c(url());
    // Without a surrounding transaction a statement takes effect at once, so seeded rows are
    // visible to the pool's connections before the next call.
    pqxx::nontransaction tx(c);
    return tx.exec(text);
  }
  // Creates the tables as the first lease of a process does.
  void tables() { ASSERT_TRUE(on_rt(cloud_db(*config))); }
  // Without an ingress figure no row for the month is written, and egress is then ignored. The
  // tables have to exist before the inserts, so tables() runs first.
  void seed(const std::string& sub, std::int64_t bytes, std::int64_t objects, std::optional<std::int64_t> ingress,
            std::int64_t egress = 0, const std::string& plan = "basic") {
    tables();
    sql(fmt::format("INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('{}','{}',{},{})", sub, plan,
                    bytes, objects));
    if (ingress)
      sql(fmt::format("INSERT INTO cloud_traffic (user_sub, ym, ingress, egress) VALUES ('{}','{}',{},{})", sub,
                      MONTH, *ingress, egress));
  }
  // bytes, objects, plan of the usage row; none without one.
  std::optional<std::tuple<std::int64_t, std::int64_t, std::string>> usage(const std::string& sub) {
    auto r = sql("SELECT bytes, objects, plan FROM cloud_usage WHERE user_sub = '" + sub + "'");
    if (r.empty()) return std::nullopt;
    return std::tuple{r[0][0].as<std::int64_t>(), r[0][1].as<std::int64_t>(), r[0][2].as<std::string>()};
  }
  // ingress, egress of the month's row; none without one.
  std::optional<std::pair<std::int64_t, std::int64_t>> traffic(const std::string& sub) {
    auto r = sql("SELECT ingress, egress FROM cloud_traffic WHERE user_sub = '" + sub + "' AND ym = '" + MONTH + "'");
    if (r.empty()) return std::nullopt;
    return std::pair{r[0][0].as<std::int64_t>(), r[0][1].as<std::int64_t>()};
  }
  // The next statement of that kind on the table fails, inside whatever runs it.
  void fail_updates_of(const std::string& table) {
    // An exception in a BEFORE UPDATE trigger fails the statement and aborts its transaction. The
    // trigger runs per row, so the update must match a row for it to fire; seed one first.
    sql("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'refused'; END $$");
    sql("CREATE TRIGGER refuse BEFORE UPDATE ON " + table + " FOR EACH ROW EXECUTE FUNCTION refuse()");
  }

  std::shared_ptr<CloudConfig> config;
  Runtime rt_{4};
};

using Quota = CloudError::QuotaExceeded;
using Traffic = CloudError::TrafficExceeded;

TEST_F(CloudAccounting, ReservationsBookWithinTheAllowanceAndRefuseBeyondIt) {
  struct Case {
    const char* name;
    std::int64_t stored, ingress;
    CloudLimits limits;
    std::uint64_t size;
    std::optional<CloudError> refusal;  // none: booked
  };
  // A limit is compared with used plus size, and 0 means no limit. 60 + 40 = 100 passes and 60 +
  // 41 is refused; the refusal reports the usage before the booking. With 50 both limits are
  // exceeded (110 and 120) and storage is the one named. In the last case 1 plus the largest size
  // must not wrap to a negative number, which would look as if it fitted.
  const std::vector<Case> cases = {
      {"fills the storage exactly", 60, 0, {100, 0, 0}, 40, {}},
      {"one byte past the storage", 60, 0, {100, 0, 0}, 41, CloudError{Quota{60, 100}}},
      {"no storage limit", 0, 0, {0, 0, 0}, MAX_BOOKED_BYTES, {}},
      {"one byte past the month's ingress", 0, 70, {0, 100, 0}, 31, CloudError{Traffic{"ingress", 70, 100}}},
      {"both past: the storage refusal", 60, 70, {100, 100, 0}, 50, CloudError{Quota{60, 100}}},
      {"a huge size against a limit saturates", 1, 0, {100, 0, 0}, MAX_BOOKED_BYTES, CloudError{Quota{1, 100}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string sub = "user" + std::to_string(i);
    // Seeded as free while reserve() books as basic, so the plan word shows whether the usage row
    // was written.
    seed(sub, c.stored, 2, c.ingress, 0, "free");
    auto got = reserve(sub, c.limits, c.size);
    const auto size = static_cast<std::int64_t>(c.size);
    if (!c.refusal) {
      ASSERT_TRUE(got);
      EXPECT_EQ(usage(sub), std::tuple(c.stored + size, std::int64_t(3), std::string("basic")));
      EXPECT_EQ(traffic(sub), std::pair(c.ingress + size, std::int64_t(0)));
      continue;
    }
    ASSERT_FALSE(got);
    if (auto want = c.refusal->as<Quota>()) {
      ASSERT_TRUE(got.error().as<Quota>());
      EXPECT_EQ(*got.error().as<Quota>(), *want);
    } else {
      ASSERT_TRUE(got.error().as<Traffic>());
      EXPECT_EQ(*got.error().as<Traffic>(), *c.refusal->as<Traffic>());
    }
    // Nothing moved, the plan word included.
    EXPECT_EQ(usage(sub), std::tuple(c.stored, std::int64_t(2), std::string("free")));
    EXPECT_EQ(traffic(sub), std::pair(c.ingress, std::int64_t(0)));
  }
}

TEST_F(CloudAccounting, AFirstReservationCreatesTheRowsOnlyWhenItIsBooked) {
  ASSERT_TRUE(reserve("new", {100, 100, 0}, 10, Plan::Premium));
  EXPECT_EQ(usage("new"), std::tuple(std::int64_t(10), std::int64_t(1), std::string("premium")));
  EXPECT_EQ(traffic("new"), std::pair(std::int64_t(10), std::int64_t(0)));

  // 101 is over the storage limit of 100. A refused newcomer must leave no row behind, not even
  // one with zeros.
  auto refused = reserve("refused", {100, 100, 0}, 101);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().as<Quota>());
  EXPECT_EQ(usage("refused"), std::nullopt);
  EXPECT_EQ(traffic("refused"), std::nullopt);
}

TEST_F(CloudAccounting, ASizeBeyondBigintIsRefusedBeforeTheDatabase) {
  // Nothing listens there: the size alone decides.
  auto offline = make_config("postgresql://quarn@127.0.0.1:1/none?connect_timeout=1", 1);
  // The empty limits refuse nothing, and a failed connection gives Internal, so BadRequest shows
  // that the size was judged first.
  auto got = on_rt(reserve_upload_quota(*offline, "u", Plan::Basic, {}, MONTH, MAX_BOOKED_BYTES + 1));
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().as<CloudError::BadRequest>());
  EXPECT_EQ(got.error().as<CloudError::BadRequest>()->message, "declared size is out of range");

  // The largest size that can be booked passes that check and then fails on the connection.
  auto reached = on_rt(reserve_upload_quota(*offline, "u", Plan::Basic, {}, MONTH, MAX_BOOKED_BYTES));
  ASSERT_FALSE(reached);
  EXPECT_TRUE(reached.error().as<CloudError::Internal>());
}

TEST_F(CloudAccounting, ConcurrentReservationsNeverOverbook) {
  // Sixteen connections let reservations overlap in the database.
  config = make_config(url(), 16);
  tables();
  constexpr int TASKS = 64, ROUNDS = 20;
  for (int round = 0; round < ROUNDS; ++round) {
    // A new user each round, so the tasks also race to create the row.
    const std::string sub = "round" + std::to_string(round);
    std::vector<std::future<CloudResult<void>>> tasks;
    for (int i = 0; i < TASKS; ++i)
      tasks.push_back(boost::asio::co_spawn(
          rt_.executor(), reserve_upload_quota(*config, sub, Plan::Basic, {100 * MIB, 0, 0}, MONTH, 3 * MIB),
          boost::asio::use_future));
    int passed = 0;
    for (auto& t : tasks) {
      auto r = t.get();
      if (r) {
        ++passed;
        continue;
      }
      ASSERT_TRUE(r.error().as<Quota>());
      // 33 x 3 MiB = 99 MiB fit into 100 and one more would make 102. Usage moves in steps of 3
      // MiB, so a refusal can happen only at 99; another figure would mean a check against a wrong
      // total.
      EXPECT_EQ(r.error().as<Quota>()->used, 99 * MIB);
    }
    EXPECT_EQ(passed, 33);
    EXPECT_EQ(usage(sub), std::tuple(33 * 3 * MIB, std::int64_t(33), std::string("basic")));
    EXPECT_EQ(traffic(sub), std::pair(33 * 3 * MIB, std::int64_t(0)));
  }
}

TEST_F(CloudAccounting, ReservationsRefundsAndEgressTogetherEndWithExactTotals) {
  config = make_config(url(), 16);
  // Enough booked beforehand that no refund meets the floor, whatever order they run in.
  seed("mixed", 1024 * MIB, 100, 1024 * MIB);
  constexpr int ROUNDS = 20;
  for (int round = 0; round < ROUNDS; ++round) {
    std::vector<std::future<void>> tasks;
    std::vector<std::future<CloudResult<void>>> reservations;
    for (int i = 0; i < 32; ++i) {
      // Empty limits, so no reservation may be refused; what is tested is that three kinds of
      // update to the same two rows lose nothing.
      reservations.push_back(boost::asio::co_spawn(
          rt_.executor(), reserve_upload_quota(*config, "mixed", Plan::Basic, {}, MONTH, 3 * MIB),
          boost::asio::use_future));
      tasks.push_back(boost::asio::co_spawn(rt_.executor(),
                                            refund_upload_usage(*config, "mixed", MONTH, 2 * MIB, MIB),
                                            boost::asio::use_future));
      tasks.push_back(boost::asio::co_spawn(rt_.executor(), add_cloud_egress(*config, "mixed", MONTH, 7),
                                            boost::asio::use_future));
    }
    for (auto& r : reservations) ASSERT_TRUE(r.get());
    for (auto& t : tasks) t.get();
  }
  // Each round: 32 bookings of 3 MiB, 32 refunds of 2 MiB of which 1 MiB arrived, 32 x 7 bytes sent.
  EXPECT_EQ(usage("mixed"), std::tuple((1024 + ROUNDS * 32) * MIB, std::int64_t(100), std::string("basic")));
  // One booking and one refund together add 1 MiB stored, no object and 2 MiB ingress: 3 booked,
  // less the 1 that never arrived. After 640 such pairs ingress is 1024 + 1280 MiB, and egress is
  // 4480 bytes.
  EXPECT_EQ(traffic("mixed"), std::pair((1024 + ROUNDS * 64) * MIB, std::int64_t(ROUNDS * 32 * 7)));
}

TEST_F(CloudAccounting, RefundsGiveBackStorageAndTheBytesThatNeverArrived) {
  struct Case {
    const char* name;
    std::int64_t bytes, objects;
    std::optional<std::int64_t> ingress;
    std::uint64_t reserved, kept;
    std::int64_t want_bytes, want_objects;
    std::optional<std::int64_t> want_ingress;
  };
  // Storage drops by reserved and objects by one; ingress drops by reserved minus kept, 1000 - 400
  // = 600 in the first case. With 1500 kept the difference is -500 and ingress rises to 5500. Each
  // figure stops at 0 on its own, and a missing month row is not created.
  const std::vector<Case> cases = {
      {"part of the body arrived", 5000, 3, 5000, 1000, 400, 4000, 2, 4400},
      {"the floor at 0", 500, 0, 100, 1000, 400, 0, 0, 0},
      {"more kept than reserved raises ingress", 5000, 3, 5000, 1000, 1500, 4000, 2, 5500},
      {"no month row", 5000, 3, std::nullopt, 1000, 0, 4000, 2, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string sub = "user" + std::to_string(i);
    seed(sub, c.bytes, c.objects, c.ingress);
    on_rt(refund_upload_usage(*config, sub, MONTH, c.reserved, c.kept));
    EXPECT_EQ(usage(sub), std::tuple(c.want_bytes, c.want_objects, std::string("basic")));
    if (c.want_ingress)
      EXPECT_EQ(traffic(sub), std::pair(*c.want_ingress, std::int64_t(0)));
    else
      EXPECT_EQ(traffic(sub), std::nullopt);
  }
}

TEST_F(CloudAccounting, ARefundWhoseTrafficStatementFailsRefundsNothing) {
  seed("u", 5000, 3, 5000);
  fail_updates_of("cloud_traffic");
  // The result is read from the rows. Usage keeps its 5000 bytes and 3 objects although only the
  // traffic update fails, so the two must stand or fall together.
  on_rt(refund_upload_usage(*config, "u", MONTH, 1000, 400));
  EXPECT_EQ(usage("u"), std::tuple(std::int64_t(5000), std::int64_t(3), std::string("basic")));
  EXPECT_EQ(traffic("u"), std::pair(std::int64_t(5000), std::int64_t(0)));
}

TEST_F(CloudAccounting, TheEgressCheckUsesTheOwnersPlan) {
  // No row and no plan from the caller: the free allowance (100 here), and still no row.
  ASSERT_TRUE(on_rt(check_egress_allowance(*config, "nobody", std::nullopt, MONTH, 100)));
  auto free_refused = on_rt(check_egress_allowance(*config, "nobody", std::nullopt, MONTH, 101));
  ASSERT_FALSE(free_refused);
  ASSERT_TRUE(free_refused.error().as<Traffic>());
  EXPECT_EQ(*free_refused.error().as<Traffic>(), (Traffic{"egress", 0, 100}));
  EXPECT_EQ(usage("nobody"), std::nullopt);

  // A stored word in another case and with a blank still names premium (1000).
  seed("stored", 0, 0, std::nullopt, 0, " Premium ");
  EXPECT_TRUE(on_rt(check_egress_allowance(*config, "stored", std::nullopt, MONTH, 1000)));

  // At the limit: a 10-byte object is refused, an empty one passes; the given plan is written through.
  seed("full", 0, 0, 0, 1000, "free");
  // The caller's plan decides, not the stored free: the limit reported is 1000 and not 100.
  auto full = on_rt(check_egress_allowance(*config, "full", Plan::Premium, MONTH, 10));
  ASSERT_FALSE(full);
  EXPECT_EQ(*full.error().as<Traffic>(), (Traffic{"egress", 1000, 1000}));
  EXPECT_TRUE(on_rt(check_egress_allowance(*config, "full", Plan::Premium, MONTH, 0)));
  EXPECT_EQ(std::get<2>(*usage("full")), "premium");
  // Checking books nothing: egress is still the seeded 1000 after both calls.
  EXPECT_EQ(traffic("full"), std::pair(std::int64_t(0), std::int64_t(1000)));
}

TEST_F(CloudAccounting, EgressBookingsCreateTheMonthsRowOnlyForBytesSent) {
  tables();
  on_rt(add_cloud_egress(*config, "u", MONTH, 0));
  EXPECT_EQ(traffic("u"), std::nullopt);
  on_rt(add_cloud_egress(*config, "u", MONTH, 5));
  EXPECT_EQ(traffic("u"), std::pair(std::int64_t(0), std::int64_t(5)));
  // The detached form owns its values: the caller's are gone before it runs.
  {
    // This pointer goes out of scope with the block. Nothing waits for the coroutine, so the check
    // below polls until 5 + 6 = 11 is there.
    std::shared_ptr<const CloudConfig> shared = config;
    boost::asio::co_spawn(rt_.executor(), add_cloud_egress_detached(shared, "u", MONTH, 6), boost::asio::detached);
  }
  EXPECT_TRUE(testing::eventually([&] { return traffic("u") == std::pair(std::int64_t(0), std::int64_t(11)); }));
}

TEST_F(CloudAccounting, ReleasingObjectsLowersTheStoredTotalsToTheFloor) {
  seed("u", 100, 3, std::nullopt);
  on_rt(release_object_usage(*config, "u", 40, 1));
  EXPECT_EQ(usage("u"), std::tuple(std::int64_t(60), std::int64_t(2), std::string("basic")));
  // 2^64 - 1 does not fit a signed 64-bit column, yet the result must be 0 and not an error or a
  // rise. The objects likewise stop at 0, with 5 released from 2.
  on_rt(release_object_usage(*config, "u", std::uint64_t(-1), 5));
  EXPECT_EQ(usage("u"), std::tuple(std::int64_t(0), std::int64_t(0), std::string("basic")));
  on_rt(release_object_usage(*config, "none", 1, 1));
  EXPECT_EQ(usage("none"), std::nullopt);
}

TEST(TrafficMonth, IsTheUtcMonthOfTheClock) {
  using std::chrono::seconds;
  const std::chrono::system_clock::time_point epoch{};
  // The last second of 1999 and the first of 2000, in UTC.
  EXPECT_EQ(traffic_month(epoch + seconds(946684799)), "1999-12");
  EXPECT_EQ(traffic_month(epoch + seconds(946684800)), "2000-01");
  // 1940630400 is the start of 2031-07-01; 30 days later is the 31st, still July.
  EXPECT_EQ(traffic_month(epoch + seconds(1940630400 + 86400 * 30)), "2031-07");
  // 40 days before the epoch lies in November 1969, but the result stops at 1970-01.
  EXPECT_EQ(traffic_month(epoch - seconds(86400 * 40)), "1970-01");
}

}  // namespace
}  // namespace quarn::hub
