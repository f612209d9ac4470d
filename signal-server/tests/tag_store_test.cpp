// The tag store: per-caller budgets, the offer lifetime, record ids, the table sweeper's passes and
// the once-only schema behind the store accessor.
#include "signal-server/tag/tag.hpp"

#include <future>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/digest.hpp"
#include "core/env.hpp"
#include "signal-server/base/random_id.hpp"
#include "signal-server/tests/hub_test_util.hpp"
#include "signal-server/tests/log_capture.hpp"
#include "signal-server/tests/tag_fixture.hpp"

namespace quarn::hub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using namespace quarn::hub::testing;

// The third argument is both the size of the burst and the number refilled per minute, so 10 means
// ten at once and then one every 60 / 10 = 6 seconds.
TEST(TagLimiter, BurstOfTheAllowanceThenOneEverySixSeconds) {
  ManualClock clock;
  TagLimiter limiter(&clock);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.allow("profilekey", "ann", 10)) << i;
  EXPECT_FALSE(limiter.allow("profilekey", "ann", 10));
  // Refusals take nothing, and the time spent refused still refills.
  clock.advance(3s);
  // Three seconds refill 3 * 10 / 60 = 0.5, which is not enough for a request. The next three
  // bring it to 1. If a refusal threw away the part already earned, the call after them would fail
  // too.
  EXPECT_FALSE(limiter.allow("profilekey", "ann", 10));
  clock.advance(3s);
  EXPECT_TRUE(limiter.allow("profilekey", "ann", 10));
  EXPECT_FALSE(limiter.allow("profilekey", "ann", 10));
  // A long pause fills the bucket to the allowance, no further.
  clock.advance(1h);
  // An hour at this rate would come to 600, but the bucket stops at 10, so the eleventh call is
  // refused.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.allow("profilekey", "ann", 10)) << i;
  EXPECT_FALSE(limiter.allow("profilekey", "ann", 10));
}

TEST(TagLimiter, BudgetsArePerBucketAndCaller) {
  ManualClock clock;
  TagLimiter limiter(&clock);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.allow("claim", "ann", 10));
  EXPECT_FALSE(limiter.allow("claim", "ann", 10));
  EXPECT_TRUE(limiter.allow("lookup", "ann", 30));
  EXPECT_TRUE(limiter.allow("claim", "bob", 10));
  // The key is bucket, colon, subject: a subject holding a colon does not reach another's budget.
  EXPECT_TRUE(limiter.allow("claim", "ann:x", 10));
  EXPECT_TRUE(limiter.holds("claim", "ann:x"));
  // The four entries are claim for ann, bob and "ann:x", and lookup for ann. The refused call
  // added none.
  EXPECT_EQ(limiter.size(), 4u);
}

TEST(TagLimiter, AboveTheThresholdIdleEntriesGo) {
  ManualClock clock;
  TagLimiter limiter(&clock);
  // Fills the limiter to 4097 entries, one more than 4096, so that the later calls run above the
  // threshold.
  for (int i = 0; i < 4097; ++i) limiter.allow("lookup", "old" + std::to_string(i), 30);
  clock.advance(300s);
  for (int i = 0; i < 5; ++i) limiter.allow("lookup", "young" + std::to_string(i), 30);
  // The old entries have been idle for 300 seconds, so calls made above the threshold removed
  // nothing: 4097 + 5 = 4102.
  EXPECT_EQ(limiter.size(), 4102u);  // nothing idle for ten minutes yet
  clock.advance(300s);
  EXPECT_TRUE(limiter.allow("lookup", "new", 30));
  // The old entries have now been idle for exactly 600 seconds, which is enough to drop them. The
  // five young ones are at 300 and stay, and the new one makes six.
  EXPECT_EQ(limiter.size(), 6u);
  EXPECT_FALSE(limiter.holds("lookup", "old0"));
  EXPECT_TRUE(limiter.holds("lookup", "young4"));
  // At or below the threshold nothing is pruned, however old.
  clock.advance(1h);
  // All six entries have been idle for an hour, but six is far below the threshold, so they stay
  // and this one makes seven. Idle entries cost nothing until there are many.
  EXPECT_TRUE(limiter.allow("lookup", "later", 30));
  EXPECT_EQ(limiter.size(), 7u);
}

TEST(TagOfferTtl, WholePositiveNumbersOnly) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t ttl;
  };
  // Anything unusable falls back to 604800 seconds, which is seven days. The whole text must be a
  // number: "60s", " 60" and "60 " are refused and not cut down to 60, and a value too large for
  // 64 bits falls back as well. A single leading plus is allowed.
  for (const auto& c : {Case{std::nullopt, 604800}, Case{"", 604800}, Case{"0", 604800}, Case{"-5", 604800},
                        Case{"abc", 604800}, Case{"60s", 604800}, Case{" 60", 604800}, Case{"60 ", 604800},
                        Case{"+-60", 604800}, Case{"1.5", 604800}, Case{"99999999999999999999", 604800},
                        Case{"\xff", 604800}, Case{"60", 60}, Case{"+60", 60}, Case{"1", 1}}) {
    EnvOverride env;
    if (c.value) env.set("QUARN_TAG_OFFER_TTL_SECS", *c.value);
    else env.unset("QUARN_TAG_OFFER_TTL_SECS");
    // The setting has to be read again at each call. A value cached from the first case would be
    // 604800 and would fail the cases that expect 60 or 1.
    EXPECT_EQ(tag_offer_ttl_secs(), c.ttl) << c.value.value_or("(unset)");
  }
}

TEST(RandomHexId, LowerHexAndNeverRepeated) {
  // Eight threads drawing 2000 ids each make 16000. Drawing in parallel would show up a generator
  // whose threads repeat one another.
  constexpr int THREADS = 8, EACH = 2000;
  std::vector<std::future<std::vector<std::string>>> draws;
  for (int t = 0; t < THREADS; ++t)
    draws.push_back(std::async(std::launch::async, [] {
      std::vector<std::string> ids;
      for (int i = 0; i < EACH; ++i) ids.push_back(random_hex_id());
      return ids;
    }));
  std::set<std::string> seen;
  for (auto& d : draws)
    for (const auto& id : d.get()) {
      ASSERT_EQ(id.size(), 32u);
      ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      seen.insert(id);
    }
  // The set drops duplicates, so it reaches the full count just when no two ids were equal.
  EXPECT_EQ(seen.size(), std::size_t{THREADS * EACH});
  // Each byte must keep both digits: 0x0f is "0f" and not "f", or the ids would vary in length.
  EXPECT_EQ(hex_encode(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

// Creates the tables straight from the schema text, because these tests call the sweeper's pass
// directly and no hub is there to do it.
class TagSweep : public TagDb {
 protected:
  void SetUp() override {
    TagDb::SetUp();
    if (IsSkipped()) return;
    sql(TAG_SCHEMA);
  }
  void offer(const std::string& id, const std::string& state, std::int64_t updated, std::int64_t expires) {
    sql(fmt::format("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, "
                    "state, created_at, updated_at, expires_at) VALUES ('{}', 's', 'r', '[]', 0, 0, '{}', 0, {}, {})",
                    id, state, updated, expires));
  }
  // A missing delivery time becomes a bare SQL NULL, which is why the last placeholder has no
  // quotes around it.
  void message(const std::string& id, std::int64_t created, std::optional<std::int64_t> delivered) {
    sql(fmt::format("INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at, delivered_at) "
                    "VALUES ('{}', 's', 'r', 'hi', {}, {})",
                    id, created, delivered ? std::to_string(*delivered) : "NULL"));
  }
  // "state@updated_at" of the offer, or "gone".
  std::string offer_state(const std::string& id) {
    // Returning the state together with its time shows whether the sweeper touched the row, and
    // when, and not just what state it is in.
    auto r = sql("SELECT state, updated_at FROM tag_offers WHERE id = '" + id + "'");
    if (r.empty()) return "gone";
    return r[0][0].as<std::string>() + "@" + r[0][1].as<std::string>();
  }
  bool has_message(const std::string& id) { return count("SELECT count(*) FROM tag_messages WHERE id = '" + id + "'") == 1; }
};

TEST_F(TagSweep, OffersExpireAndFinalRowsGoAtTheirCutOffs) {
  // The pass takes its time as an argument, so the rows can be placed to the second on either side
  // of each limit without depending on the real clock.
  constexpr std::int64_t NOW = 1'900'000'000, DAY = 86400;
  offer("due-now", "created", NOW - 10, NOW);
  offer("overdue", "delivered", NOW - 10, NOW - 1);
  offer("open", "created", NOW - 10, NOW + 1);
  // Both accepted offers still have a day before their expiry, so it is the time since their last
  // update that ends them. The limit is seven days and strict: 604801 seconds is too old, 604800
  // is not.
  offer("accepted-old", "accepted", NOW - 604801, NOW + DAY);
  offer("accepted-recent", "accepted", NOW - 604800, NOW + DAY);
  // Finished offers go at thirty days, and this limit is inclusive: 2592000 seconds is enough,
  // 2591999 is not. Their expiry of 0 is long past, but it does not turn them into expired offers.
  offer("done-old", "done", NOW - 2592000, 0);
  offer("done-young", "done", NOW - 2591999, 0);
  offer("declined-old", "declined", NOW - 2592001, 0);
  offer("canceled-old", "canceled", NOW - 2592001, 0);
  message("old-undelivered", NOW - 2592001, std::nullopt);
  message("old-delivered", NOW - 2592001, NOW - 2592000);
  // Messages go at thirty days from their creation, again inclusive, even if they were not
  // delivered. One second less and the message stays.
  message("thirty-days", NOW - 2592000, std::nullopt);
  message("young", NOW - 2591999, std::nullopt);

  auto p = pool();
  sweep_tag_tables_pass(*p, NOW);
  EXPECT_EQ(offer_state("due-now"), "created@" + std::to_string(NOW - 10));  // the comparison is strict
  // Expiring an offer also sets its update time to the time of the pass, and that is what its own
  // thirty days are counted from.
  EXPECT_EQ(offer_state("overdue"), "expired@" + std::to_string(NOW));
  EXPECT_EQ(offer_state("open"), "created@" + std::to_string(NOW - 10));
  EXPECT_EQ(offer_state("accepted-old"), "expired@" + std::to_string(NOW));
  EXPECT_EQ(offer_state("accepted-recent"), "accepted@" + std::to_string(NOW - 604800));
  EXPECT_EQ(offer_state("done-old"), "gone");
  EXPECT_EQ(offer_state("done-young"), "done@" + std::to_string(NOW - 2591999));
  EXPECT_EQ(offer_state("declined-old"), "gone");
  EXPECT_EQ(offer_state("canceled-old"), "gone");
  EXPECT_FALSE(has_message("old-undelivered"));
  EXPECT_FALSE(has_message("old-delivered"));
  EXPECT_FALSE(has_message("thirty-days"));
  EXPECT_TRUE(has_message("young"));

  // The next pass, a second on: the offer due then expires, the younger done offer goes, and an
  // offer that expired in the first pass waits its own thirty days.
  sweep_tag_tables_pass(*p, NOW + 1);
  // The expiry of this offer is NOW, which is now earlier than the time of the pass, so the strict
  // comparison holds.
  EXPECT_EQ(offer_state("due-now"), "expired@" + std::to_string(NOW + 1));
  EXPECT_EQ(offer_state("done-young"), "gone");
  EXPECT_EQ(offer_state("overdue"), "expired@" + std::to_string(NOW));
  // The overdue offer was marked at NOW, so it is exactly thirty days old and goes. The other was
  // marked at NOW + 1 and is one second short.
  sweep_tag_tables_pass(*p, NOW + 2592000);
  EXPECT_EQ(offer_state("overdue"), "gone");
  EXPECT_EQ(offer_state("due-now"), "expired@" + std::to_string(NOW + 1));
}

TEST_F(TagSweep, AFailingStatementDoesNotStopTheOthers) {
  constexpr std::int64_t NOW = 1'900'000'000;
  // Refuses exactly what the first statement does: an open offer turning expired.
  super_sql(
      "CREATE FUNCTION refuse_open_expiry() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF OLD.state IN ('created','delivered') THEN RAISE EXCEPTION 'no expiry today'; END IF; RETURN NEW; END $$;"
      "CREATE TRIGGER refuse_open_expiry BEFORE UPDATE ON tag_offers FOR EACH ROW EXECUTE FUNCTION "
      "refuse_open_expiry()");
  // The trigger raises an error just for offers in state created or delivered. The accepted offer
  // below passes it, and the two old rows are deleted, which an update trigger does not see.
  offer("overdue", "created", NOW - 10, NOW - 1);
  offer("accepted-old", "accepted", NOW - 604801, NOW);
  offer("done-old", "done", NOW - 2592001, 0);
  message("old", NOW - 2592001, std::nullopt);
  auto p = pool();
  sweep_tag_tables_pass(*p, NOW);
  // The failed statement left its row alone while the other three took effect. Run in one plain
  // transaction they would all be lost, since PostgreSQL aborts a transaction at its first error.
  EXPECT_EQ(offer_state("overdue"), "created@" + std::to_string(NOW - 10));
  EXPECT_EQ(offer_state("accepted-old"), "expired@" + std::to_string(NOW));
  EXPECT_EQ(offer_state("done-old"), "gone");
  EXPECT_FALSE(has_message("old"));
}

TEST_F(TagSweep, ADatabaseThatCannotBeReachedIsSkippedQuietly) {
  // No server is expected on this port, so the pool cannot hand out a connection. An exception
  // escaping from the pass would fail the test.
  ConnectionPool nowhere("postgresql://nobody:x@127.0.0.1:1/none", 1);
  sweep_tag_tables_pass(nowhere, 1'900'000'000);  // returns, reports nothing
  SUCCEED();
}

// Unlike the sweep tests, this fixture creates no tables, because whether and when the hub does so
// is what most of these tests are about.
class TagSchema : public TagDb {
 protected:
  std::unique_ptr<TagHub> hub(std::shared_ptr<ConnectionPool> p) {
    return std::make_unique<TagHub>(clock_, jwks_, true, std::move(p));
  }
  std::string bearer(const std::string& sub) { return bearer_for(jwks_, clock_, sub); }

  ManualClock clock_;
  JwksServer jwks_;
};

TEST_F(TagSchema, ConcurrentFirstRequestsRunTheTextOnce) {
  // Every CREATE the server starts is written down, whether or not IF NOT EXISTS skips it.
  super_sql(
      "CREATE TABLE ddl_seen (command TEXT); GRANT ALL ON ddl_seen TO PUBLIC;"
      "CREATE FUNCTION note_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN "
      "INSERT INTO ddl_seen VALUES (tg_tag); END $$;"
      "CREATE EVENT TRIGGER note_ddl ON ddl_command_start EXECUTE FUNCTION note_ddl()");
  // The event trigger has to be in place before the hub gets its first request, since that request
  // is what runs the schema. Its table is open to all roles because the trigger's insert runs with
  // the rights of the role issuing the CREATE.
  auto h = hub(pool());
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 20; ++i)
    answers.push_back(std::async(std::launch::async, [&, i] {
      return h->send("GET", "/tag/me", bearer("user" + std::to_string(i)));
    }));
  for (auto& a : answers) {
    const auto got = a.get();
    EXPECT_EQ(got.status, 200) << got.body;
  }
  // Five tables and five indexes are one run of the text. A second run would double both counts
  // even though IF NOT EXISTS would leave the tables alone.
  EXPECT_EQ(count("SELECT count(*) FROM ddl_seen WHERE command = 'CREATE TABLE'"), 5);
  EXPECT_EQ(count("SELECT count(*) FROM ddl_seen WHERE command = 'CREATE INDEX'"), 5);
  EXPECT_EQ(h->send("GET", "/tag/me", bearer("later")).status, 200);
  // The total is still 5 + 5 after one more request, so later requests do not run the schema
  // again.
  EXPECT_EQ(count("SELECT count(*) FROM ddl_seen"), 10);
  EXPECT_EQ(h->sweeper_starts.load(), 1);
  EXPECT_TRUE(h->state->tags->schema_ready.load());
}

TEST_F(TagSchema, WithoutCreateRightsEveryRequestFailsUntilAGrant) {
  // Roles belong to the whole cluster and not to one database, so the database name is added to
  // keep this one apart from those of other tests.
  const std::string role = "viewer_" + db_name_;
  ASSERT_EQ(cluster_->psql("CREATE ROLE " + role + " LOGIN PASSWORD 'viewerpw'").exit_code, 0);
  LogCapture log;
  auto h = hub(std::make_shared<ConnectionPool>(url_as(role, "viewerpw"), HUB_POOL_SIZE));
  // The second request must fail in the same way. Had the first attempt been marked as done, this
  // one would go on to query a table that does not exist. 42501 is PostgreSQL's code for
  // insufficient privilege.
  for (int i = 0; i < 2; ++i) {
    const auto a = h->send("GET", "/tag/me", bearer("ann"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(a.body, error_body("tag schema: 42501"));
  }
  // The sweeper is not started after a failed schema, as it would have no tables to work on.
  EXPECT_EQ(h->sweeper_starts.load(), 0);
  EXPECT_THAT(log.text(), HasSubstr("tag_schema_failed"));
  EXPECT_THAT(log.text(), HasSubstr("permission denied"));
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'tag_%' OR tablename = 'profile_keys'"), 0);

  super_sql("GRANT CREATE ON SCHEMA public TO " + role);
  // The same hub recovers once the right is granted, without being rebuilt, and the two requests
  // after the grant start just one sweeper.
  EXPECT_EQ(h->send("GET", "/tag/me", bearer("ann")).status, 200);
  EXPECT_EQ(h->send("GET", "/tag/me", bearer("bob")).status, 200);
  EXPECT_EQ(h->sweeper_starts.load(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'tag_%' OR tablename = 'profile_keys'"), 5);
}

TEST_F(TagSchema, ExistingTablesAreLeftAsTheyAre) {
  // The table is created beforehand with an extra column, as if someone had changed it by hand.
  // The hub must neither replace it nor trip over the column it does not know.
  sql("CREATE TABLE tag_users (user_sub TEXT PRIMARY KEY, tag TEXT NOT NULL UNIQUE, enabled BOOLEAN NOT NULL "
      "DEFAULT TRUE, pubkey TEXT, pubkey_set_at BIGINT, created_at BIGINT NOT NULL, updated_at BIGINT NOT NULL, "
      "nickname TEXT)");
  sql("INSERT INTO tag_users (user_sub, tag, pubkey, created_at, updated_at, nickname) VALUES "
      "('ann', 'ann', 'k', 1, 1, 'Annie')");
  auto h = hub(pool());
  const auto a = h->send("GET", "/tag/me", bearer("ann"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"claimed":true,"enabled":true,"hasKey":true,"tag":"ann"})");
  EXPECT_EQ(sql("SELECT nickname FROM tag_users WHERE user_sub = 'ann'")[0][0].as<std::string>(), "Annie");
}

TEST_F(TagSchema, ADatabaseDownAtTheFirstRequestIsRetriedOnTheNext) {
  auto h = hub(pool());
  // The hub is built while the database is up and its first request comes after the stop, so the
  // failure happens at the checkout and not when the pool is made.
  ASSERT_TRUE(cluster_->stop());
  LogCapture log;
  const auto down = h->send("GET", "/tag/me", bearer("ann"));
  // The database is started again before the first answer is checked, so that a failed check
  // cannot leave it down for the tests that follow.
  ASSERT_TRUE(cluster_->start()) << cluster_->start_failure();
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, error_body("pg pool: unavailable"));
  EXPECT_THAT(log.text(), HasSubstr("tag_pool_failed"));
  EXPECT_EQ(h->sweeper_starts.load(), 0);
  // The failed checkout left nothing marked as ready, so this request runs the schema and starts
  // the sweeper for the first time.
  EXPECT_EQ(h->send("GET", "/tag/me", bearer("ann")).status, 200);
  EXPECT_EQ(h->sweeper_starts.load(), 1);
}

TEST_F(TagSchema, TheStartedSweeperPassesAtOnce) {
  // The tables are made by hand so that the overdue offer is already there when the hub's first
  // request starts the sweeper.
  sql(TAG_SCHEMA);
  sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, created_at, "
      "updated_at, expires_at) VALUES ('overdue', 's', 'r', '[]', 0, 0, 1, 1, 2)");
  auto h = hub(pool());
  // Puts the real sweeper in the hook, running as a detached coroutine on the executor it is
  // given. It has to be set before the first request, because that is when the hook is called.
  h->state->tags->start_sweeper = [](std::shared_ptr<ConnectionPool> p, const boost::asio::any_io_executor& ex) {
    boost::asio::co_spawn(ex, sweep_tag_tables(std::move(p)), boost::asio::detached);
  };
  ASSERT_EQ(h->send("GET", "/tag/me", bearer("ann")).status, 200);
  // The sweep runs beside the request and may finish after the reply, so the result is polled for
  // and not checked once.
  EXPECT_TRUE(eventually([&] { return count("SELECT count(*) FROM tag_offers WHERE state = 'expired'") == 1; }));
}

TEST_F(TagSchema, ColumnDefaults) {
  // The inserts below name just the columns without a default. Other tests rely on the same
  // defaults when they leave out the state, the generation or the enabled flag.
  sql(TAG_SCHEMA);
  sql("INSERT INTO tag_users (user_sub, tag, created_at, updated_at) VALUES ('ann', 'ann', 1, 1)");
  sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, created_at, "
      "updated_at, expires_at) VALUES ('o', 's', 'r', '[]', 0, 0, 1, 1, 2)");
  sql("INSERT INTO profile_keys (user_sub, key) VALUES ('ann', '\\x00')");
  EXPECT_TRUE(sql("SELECT enabled FROM tag_users")[0][0].as<bool>());
  EXPECT_EQ(sql("SELECT state FROM tag_offers")[0][0].as<std::string>(), "created");
  EXPECT_EQ(sql("SELECT gen FROM profile_keys")[0][0].as<int>(), 1);
  EXPECT_TRUE(sql("SELECT rotated FROM profile_keys")[0][0].is_null());
  // The text runs again over existing tables without complaint.
  sql(TAG_SCHEMA);
}

TEST_F(TagSchema, AFailedStatementAnswersOnlyItsCode) {
  auto h = hub(pool());
  ASSERT_EQ(h->send("GET", "/tag/me", bearer("ann")).status, 200);
  // The request before this has already run the schema, so the rename is not noticed until the
  // handler's own query fails. 42703 is PostgreSQL's code for an undefined column.
  super_sql("ALTER TABLE tag_users RENAME COLUMN pubkey TO public_key");
  LogCapture log;
  const auto a = h->send("GET", "/tag/me", bearer("ann"));
  EXPECT_EQ(a.status, 500);
  // The caller sees just the code. The driver's message, which names the column, goes to the log,
  // where the caller appears as a short hash.
  EXPECT_EQ(a.body, error_body("pg: 42703"));
  const auto text = log.text();
  EXPECT_THAT(text, HasSubstr("tag_me_failed"));
  EXPECT_THAT(text, HasSubstr("pubkey"));  // the driver's own words
  EXPECT_THAT(text, HasSubstr(short_hash_hex(std::string_view("ann"))));
  // The quotes are part of the search, so the plain subject is looked for as a whole quoted value
  // and the letters "ann" inside another word do not fail the test.
  EXPECT_THAT(text, ::testing::Not(HasSubstr("\"ann\"")));
}

}  // namespace
}  // namespace quarn::hub
