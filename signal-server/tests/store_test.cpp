// The history table, its store handle and the end-of-session row writer.
#include "signal-server/store/store.hpp"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/tests/history_fixture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/eventually.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::drive;
using test::HistoryDbTest;

// ---- rungs text

TEST(EncodeRungs, Shapes) {
  // Zero times and empty strings are left out of the object, so a default RungOutcome becomes {}
  // rather than an object of blanks, and an outcome with only a time becomes {"ms":5}.
  EXPECT_EQ(encode_rungs({}), "[]");
  EXPECT_EQ(encode_rungs({RungOutcome{}}), "[{}]");
  EXPECT_EQ(encode_rungs({{"quic-direct", 0, ""}}), R"([{"rung":"quic-direct"}])");
  EXPECT_EQ(encode_rungs({{"ice", 120, "timeout"}, {"", 5, ""}}),
            R"([{"rung":"ice","ms":120,"err":"timeout"},{"ms":5}])");
  // The expected text is a raw string, so its \n is a backslash and the letter n: a real newline
  // in the label must come out escaped, or the stored text would not be valid JSON.
  EXPECT_EQ(encode_rungs({{"a\"b\\c\n", 0, ""}}), R"([{"rung":"a\"b\\c\n"}])");
}

// Three limits apply: eight rungs per list, 24 bytes per text, and the largest unsigned 32-bit
// number for ms. Input past a limit is shortened or capped, not refused; ten rungs keep the first
// eight, r0 to r7.
TEST(EncodeRungs, Bounds) {
  std::vector<RungOutcome> ten;
  for (int i = 0; i < 10; ++i) ten.push_back({"r" + std::to_string(i), 0, ""});
  EXPECT_EQ(encode_rungs(ten),
            R"([{"rung":"r0"},{"rung":"r1"},{"rung":"r2"},{"rung":"r3"},{"rung":"r4"},{"rung":"r5"},)"
            R"({"rung":"r6"},{"rung":"r7"}])");
  // The 24-byte limit holds for rung and err separately: both 30-character strings lose their last
  // six.
  EXPECT_EQ(encode_rungs({{std::string(30, 'x'), 0, std::string(30, 'e')}}),
            "[{\"rung\":\"" + std::string(24, 'x') + "\",\"err\":\"" + std::string(24, 'e') + "\"}]");
  // 22 ASCII bytes then a three-byte character straddling byte 24: cut before it.
  EXPECT_EQ(encode_rungs({{std::string(22, 'x') + "\xE2\x82\xAC", 0, ""}}),
            "[{\"rung\":\"" + std::string(22, 'x') + "\"}]");
  // 5,000,000,000 does not fit in 32 bits. It must stop at 4294967295; a plain narrowing cast
  // would wrap it to 705032704, a believable but false time.
  EXPECT_EQ(encode_rungs({{"quic", 5'000'000'000ULL, ""}}), R"([{"rung":"quic","ms":4294967295}])");
}

// ---- transport filter

TEST(TransportFilter, Table) {
  using Labels = std::vector<std::string>;
  // Every malformed label gives this same message, whether the fault is a capital, an underscore
  // or a length of 33.
  const std::string bad = "transport: expected comma-separated labels like quic-direct";
  struct Case {
    std::optional<std::string> in;
    // No value means no filter. A missing parameter and one with nothing left after trimming, such
    // as " , ,,", both give that, never an empty list that would match no transport.
    std::optional<Labels> labels;
    std::string error;
  };
  // Builds "l0,l1,...,l31,": 32 labels and a trailing comma, so a case can append a 33rd directly.
  // Appending l0 again is refused as well, so a repeat does not escape the limit even though
  // repeats are dropped from accepted lists.
  std::string many;
  for (int i = 0; i < 32; ++i) many += "l" + std::to_string(i) + ",";
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {" quic-direct ,, https-relay-v6 ,", Labels{"quic-direct", "https-relay-v6"}, ""},
      {"quic-direct,quic-direct", Labels{"quic-direct"}, ""},
      {" , ,,", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"Quic", std::nullopt, bad},
      {"quic_direct", std::nullopt, bad},
      {std::string(33, 'a'), std::nullopt, bad},
      {"\u00a0quic\u3000", Labels{"quic"}, ""},
      {many + "l99", std::nullopt, "transport: too many labels"},
      {many + "l0", std::nullopt, "transport: too many labels"},
  };
  for (const auto& c : cases) {
    // The view points into the case's own string, which outlives the parse call.
    const std::optional<std::string_view> in = c.in ? std::optional<std::string_view>(*c.in) : std::nullopt;
    auto r = parse_transport_filter(in);
    // Only one side of the result can be read, so each branch asserts which side it holds before
    // touching error() or the value.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.in.value_or("(none)");
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.labels) << c.in.value_or("(none)");
    }
  }
  // 32 characters is the longest label accepted, one less than the refused case in the table. The
  // temporary string lives until this statement ends, so the view stays valid during the call.
  auto exact = parse_transport_filter(std::string_view(std::string(32, 'a')));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->value().size(), 1u);
  // Exactly 32 labels pass, and the empty piece after the trailing comma does not count as a 33rd.
  auto full = parse_transport_filter(std::string_view(many));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->value().size(), 32u);
}

// ---- store handle

TEST(HistoryStoreHandle, DisabledWithoutAddress) {
  test::Lines lines;
  auto store = open_history_store(std::nullopt, lines.console());
  EXPECT_FALSE(store.pool);
  // The blocking call and the coroutine are separate ways in, so both must report the disabled
  // store as an error instead of using the null pool.
  auto c = history_db_blocking(store);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "history is disabled");
  Runtime rt(1);
  auto a = drive(rt, history_db(store));
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message, "history is disabled");
  // Having no address is a normal setup and prints nothing, unlike an address that cannot be
  // parsed.
  EXPECT_EQ(lines.get(), "");
}

TEST(HistoryStoreHandle, BadAddressDisablesHistory) {
  test::Lines lines;
  // The quote is never closed, so the connection string fails to parse and no server is needed to
  // see the error. The handle still comes back, without a pool and with one explanation on the
  // console.
  auto store = open_history_store("host='db", lines.console());
  EXPECT_FALSE(store.pool);
  EXPECT_THAT(lines.get(), StartsWith("quarn-signal: bad QUARN_PG url: "));
  EXPECT_THAT(lines.get(), HasSubstr("(history disabled)"));
}

// A well-formed address with nobody listening still gives a usable handle. The failure shows only
// when a connection is asked for, and schema_ready stays false, so the schema step is not taken as
// done.
TEST(HistoryStoreHandle, ServerDownGivesPoolError) {
  test::Lines lines;
  auto store = open_history_store(
      "postgresql://quarn:x@127.0.0.1:" + std::to_string(quarn::testing::free_tcp_port()) + "/quarn", lines.console());
  auto c = history_db_blocking(store);
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().message, StartsWith("pg pool: "));
  EXPECT_FALSE(store.shared->schema_ready);
}

TEST_F(HistoryDbTest, SchemaCreatesTableAndIndexesAndRunsAgainUnchanged) {
  auto s = store();
  {
    // The inner scope gives the connection back before the checks below; asking for it is what
    // creates the schema.
    auto c = history_db_blocking(s);
    ASSERT_TRUE(c) << c.error().message;
  }
  // The 19 columns are id plus the 18 that RowCarriesTheEntry selects. A new column changes this
  // number here and in the upgrade test.
  EXPECT_EQ(query("SELECT count(*) FROM information_schema.columns WHERE table_name='sessions'")[0][0].as<int>(), 19);
  EXPECT_EQ(query("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE tablename='sessions'")[0][0]
                .as<std::string>(),
            "idx_sessions_connected,idx_sessions_country,idx_sessions_user,sessions_pkey");
  const auto before = query("SELECT string_agg(column_name || ':' || data_type, ',' ORDER BY ordinal_position) FROM "
                            "information_schema.columns WHERE table_name='sessions'")[0][0]
                          .as<std::string>();
  // Runs the batch a second time by hand, on tables that already exist. It must neither fail nor
  // alter a column, since a hub that restarts meets the same database again.
  query(SESSIONS_SCHEMA);
  const auto after = query("SELECT string_agg(column_name || ':' || data_type, ',' ORDER BY ordinal_position) FROM "
                           "information_schema.columns WHERE table_name='sessions'")[0][0]
                         .as<std::string>();
  EXPECT_EQ(before, after);
}

TEST_F(HistoryDbTest, SchemaUpgradesAThirteenColumnTable) {
  // An older table with 13 columns. The batch must add the other six in place, because CREATE
  // TABLE IF NOT EXISTS alone would leave this table as it is.
  query("CREATE TABLE sessions (id BIGSERIAL PRIMARY KEY, session_id BIGINT, user_sub TEXT, username TEXT, plan TEXT "
        "NOT NULL DEFAULT 'free', ip TEXT, country TEXT, city TEXT, role TEXT, transport TEXT, bytes BIGINT NOT NULL "
        "DEFAULT 0, connected_at BIGINT NOT NULL, disconnected_at BIGINT)");
  // This row exists before the upgrade, so it shows what the added columns hold for old sessions:
  // NULL, not an invented default.
  query("INSERT INTO sessions (plan, connected_at) VALUES ('free', 5)");
  auto s = store();
  ASSERT_TRUE(history_db_blocking(s));
  EXPECT_EQ(query("SELECT count(*) FROM information_schema.columns WHERE table_name='sessions'")[0][0].as<int>(), 19);
  auto row = query("SELECT app_version, platform, sig_rev, wire_rev, rejected, rungs FROM sessions")[0];
  for (const auto& f : row) EXPECT_TRUE(f.is_null()) << f.name();
}

TEST_F(HistoryDbTest, ConcurrentFirstCallsRunTheBatchOnceAndRetentionStartsOnce) {
  // An event trigger records every CREATE TABLE the server starts, IF NOT EXISTS or not.
  ASSERT_EQ(cluster_->psql("ALTER ROLE quarn SUPERUSER").exit_code, 0);
  // Created before the trigger, so this CREATE TABLE is not in the log it feeds.
  query("CREATE TABLE ddl_log (tag TEXT)");
  query("CREATE FUNCTION log_ddl() RETURNS event_trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO ddl_log "
        "VALUES (tg_tag); END $$");
  query("CREATE EVENT TRIGGER log_ddl ON ddl_command_start EXECUTE FUNCTION log_ddl()");
  auto s = store();
  // std::launch::async gives each call its own thread. Under the default policy the calls could be
  // deferred and run one by one inside get(), with no race at all.
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 8; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return drive(rt_, history_db(s)).has_value(); }));
  for (auto& c : calls) EXPECT_TRUE(c.get());
  EXPECT_TRUE(s.shared->schema_ready);
  // The eight callers share one store, so a single winner may run the batch and start retention.
  // If each ran it, the log would hold 24 CREATE TABLE entries instead of 3.
  EXPECT_EQ(retention_starts_, 1);
  // The batch's three tables (sessions, history_imports, history_erasures), each created once.
  EXPECT_EQ(query("SELECT count(*) FROM ddl_log WHERE tag = 'CREATE TABLE'")[0][0].as<int>(), 3);
}

TEST_F(HistoryDbTest, SchemaRefusedThenRetried) {
  // Roles belong to the whole cluster, not to one database, so one left by an earlier run has to
  // go first, and the database name keeps the role apart from those of other tests.
  cluster_->psql("DROP ROLE IF EXISTS weak_" + db_name_);
  ASSERT_EQ(cluster_->psql("CREATE ROLE weak_" + db_name_ + " LOGIN PASSWORD 'weakpw'").exit_code, 0);
  auto u = url();
  const auto at = u.find('@');
  // Swaps only the credentials: everything from the @ on, meaning host, port and database, is
  // kept.
  u = "postgresql://weak_" + db_name_ + ":weakpw" + u.substr(at);
  HistoryStore s = open_history_store(u, lines_.console());
  // This store is opened directly and not through store(), so the test installs its own retention
  // counter.
  s.shared->start_retention = [this](const HistoryStore&, const boost::asio::any_io_executor&) { ++retention_starts_; };
  auto first = drive(rt_, history_db(s));
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message, StartsWith("pg schema: "));
  // Retention must not start on a database whose tables could not be made. The failure is not
  // remembered either: after the GRANT, the same handle runs the batch again and succeeds.
  EXPECT_EQ(retention_starts_, 0);
  query("GRANT CREATE ON SCHEMA public TO weak_" + db_name_);
  auto second = drive(rt_, history_db(s));
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(retention_starts_, 1);
}

TEST_F(HistoryDbTest, SeventeenthCallerWaitsForAReturnedConnection) {
  auto s = store();
  std::vector<HistoryConn> held;
  for (std::size_t i = 0; i < HISTORY_POOL_SIZE; ++i) {
    auto c = history_db_blocking(s);
    ASSERT_TRUE(c) << c.error().message;
    // Moving the connection into the vector keeps it checked out; otherwise it would return to the
    // pool at the end of each pass and the pool would never run dry.
    held.push_back(std::move(*c));
  }
  auto waiter = std::async(std::launch::async, [&] { return history_db_blocking(s).has_value(); });
  // The caller is queued in the pool before anything is handed back.
  const auto deadline = std::chrono::steady_clock::now() + test::TASK_BOUND;
  while (s.pool->waiting() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the seventeenth caller never queued";
    std::this_thread::yield();
  }
  // The extra caller must queue, not make the pool open a connection beyond its size.
  EXPECT_EQ(s.pool->open_connections(), HISTORY_POOL_SIZE);
  // Destroying one held connection returns it to the pool, which is the only thing that can
  // release the waiter.
  held.pop_back();
  EXPECT_TRUE(waiter.get());
}

TEST_F(HistoryDbTest, ServerStartedLaterCreatesTheTable) {
  ASSERT_TRUE(cluster_->stop());
  // The handle is made while the server is down and then reused after the start, so neither
  // opening the store nor the first failed call may disable history for good.
  auto s = store();
  auto down = drive(rt_, history_db(s));
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message, StartsWith("pg pool: "));
  ASSERT_TRUE(cluster_->start()) << cluster_->start_failure();
  auto up = drive(rt_, history_db(s));
  ASSERT_TRUE(up) << up.error().message;
  EXPECT_EQ(count(), 0);
}

// ---- row writer

LiveSession sample_entry() {
  // wire_rev and rejected are left unset, so a row made from this entry must hold NULL in both.
  LiveSession e;
  e.id = 42;
  e.connected_at = 1700000000;
  e.last_seen = 1700000100;
  e.ip = "203.0.113.9";
  e.plan = "basic";
  e.user_sub = "sub-1";
  e.username = "ann";
  e.country = "NL";
  e.city = "Delft";
  e.role = "sender";
  e.transport = "quic-direct";
  e.bytes = 1000;
  e.app_version = "0.28.1";
  e.platform = "linux";
  e.sig_rev = 3;
  e.rungs = std::vector<RungOutcome>{{"ice", 10, ""}, {"quic-direct", 0, "x"}};
  return e;
}

TEST_F(HistoryDbTest, RowCarriesTheEntry) {
  auto s = store();
  // drive returns when the coroutine has finished, so the row can be queried at once.
  drive(rt_, insert_session_row(s, sample_entry()));
  auto r = query("SELECT session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,"
                 "disconnected_at,app_version,platform,sig_rev,wire_rev,rejected,rungs FROM sessions");
  ASSERT_EQ(r.size(), 1u) << lines_.get();
  const auto row = r[0];
  EXPECT_EQ(row["session_id"].as<std::int64_t>(), 42);
  EXPECT_EQ(row["plan"].as<std::string>(), "basic");
  EXPECT_EQ(row["ip"].as<std::string>(), "203.0.113.9");
  EXPECT_EQ(row["role"].as<std::string>(), "sender");
  EXPECT_EQ(row["bytes"].as<std::int64_t>(), 1000);
  EXPECT_EQ(row["connected_at"].as<std::int64_t>(), 1700000000);
  // last_seen is what ends up in disconnected_at.
  EXPECT_EQ(row["disconnected_at"].as<std::int64_t>(), 1700000100);
  EXPECT_EQ(row["sig_rev"].as<int>(), 3);
  EXPECT_TRUE(row["wire_rev"].is_null());
  EXPECT_TRUE(row["rejected"].is_null());
  EXPECT_EQ(row["rungs"].as<std::string>(), R"([{"rung":"ice","ms":10},{"rung":"quic-direct","err":"x"}])");
  EXPECT_EQ(lines_.get(), "");
}

TEST_F(HistoryDbTest, RowEdgeValues) {
  auto s = store();
  // A refused session has almost nothing filled in: role and sig_rev must become NULL, while bytes
  // stays 0 because that column holds a number for every row.
  LiveSession refused;
  refused.id = 1;
  refused.plan = "unknown";
  refused.rejected = "app too old";
  refused.connected_at = 10;
  refused.last_seen = 11;
  drive(rt_, insert_session_row(s, refused));

  LiveSession big = sample_entry();
  big.id = 2;
  // 2^60 is stored as 2^50, or 1125899906842624: the writer caps the byte count before it reaches
  // the table.
  big.bytes = 1ULL << 60;
  big.ip = "";
  big.rungs.reset();
  // The largest unsigned 32-bit value is capped at 2147483647, the top of a signed 32-bit integer,
  // so an odd client revision does not cost the whole row.
  big.sig_rev = 4294967295u;
  big.wire_rev = 7;
  drive(rt_, insert_session_row(s, big));

  LiveSession huge_id = sample_entry();
  huge_id.id = ~0ULL;  // stored as its signed 64-bit reading
  drive(rt_, insert_session_row(s, huge_id));

  // id grows with each insert and the inserts run one after another, so r[0], r[1] and r[2] are
  // the three sessions in the order written.
  auto r = query("SELECT session_id, role, bytes, rejected, ip, rungs, sig_rev, wire_rev FROM sessions ORDER BY id");
  ASSERT_EQ(r.size(), 3u) << lines_.get();
  EXPECT_TRUE(r[0]["role"].is_null());
  EXPECT_EQ(r[0]["bytes"].as<std::int64_t>(), 0);
  EXPECT_EQ(r[0]["rejected"].as<std::string>(), "app too old");
  EXPECT_TRUE(r[0]["sig_rev"].is_null());
  EXPECT_EQ(r[1]["bytes"].as<std::int64_t>(), 1125899906842624);
  EXPECT_TRUE(r[1]["ip"].is_null());
  EXPECT_TRUE(r[1]["rungs"].is_null());
  EXPECT_EQ(r[1]["sig_rev"].as<std::int64_t>(), 2147483647);
  EXPECT_EQ(r[1]["wire_rev"].as<std::int64_t>(), 7);
  // Ids are reinterpreted, not capped like bytes, so different ids stay different: all 64 bits set
  // reads as -1.
  EXPECT_EQ(r[2]["session_id"].as<std::int64_t>(), -1);
  EXPECT_EQ(lines_.get(), "");
}

// Polls until `done` holds; false when the generous bound passes first.
template <class F>
bool eventually(F done) {
  return quarn::testing::eventually(done, test::TASK_BOUND, std::chrono::milliseconds(20));
}

TEST_F(HistoryDbTest, RowsWaitWhileTheServerIsDownAndAreWrittenOnItsReturn) {
  auto s = store();
  // A small cap and a short retry make both the overflow and the recovery happen within the test.
  s.shared->pending_cap = 3;
  s.shared->pending_retry = std::chrono::milliseconds(20);
  ASSERT_TRUE(history_db_blocking(s));  // a pooled connection the stop breaks
  ASSERT_TRUE(cluster_->stop());
  // Five rows meet a queue of three, so rows 1 and 2 are pushed out and 3, 4 and 5 remain.
  for (std::uint64_t id = 1; id <= 5; ++id) {
    auto e = sample_entry();
    e.id = id;
    drive(rt_, insert_session_row(s, e));
  }
  EXPECT_EQ(pending_session_rows(s), 3u);
  const auto out = lines_.get();
  // One line when the outage begins, one counted warning when the queue first drops a row.
  EXPECT_THAT(out, StartsWith("quarn-signal: db insert failed: "));
  EXPECT_THAT(out, HasSubstr("session rows wait in memory (at most 3) until the database answers\n"));
  EXPECT_THAT(out, HasSubstr("quarn-signal: WARNING — 3 session rows wait for the history database; the oldest are "
                             "dropped from now on"));
  // Five failed inserts print only two lines; an outage must not log once per session.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
  EXPECT_EQ(s.shared->reachable.load(), false);

  ASSERT_TRUE(cluster_->start()) << cluster_->start_failure();
  const std::string back = "quarn-signal: history database answers again: wrote 3 queued session row(s); 2 older "
                           "row(s) were dropped while it was away\n";
  // No insert happens after the restart, so the queue has to be flushed by its own retry and not
  // by the next session to end.
  ASSERT_TRUE(eventually([&] { return lines_.get().find(back) != std::string::npos; })) << lines_.get();
  EXPECT_EQ(pending_session_rows(s), 0u);
  std::vector<std::int64_t> ids;
  // Sorting by the serial id shows the order of writing, so this also checks that the queue drains
  // oldest first.
  for (const auto& r : query("SELECT session_id FROM sessions ORDER BY id")) ids.push_back(r[0].as<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{3, 4, 5}));

  // Back to writing each row as its session ends, without a word.
  drive(rt_, insert_session_row(s, sample_entry()));
  EXPECT_EQ(count(), 4);
  // Comparing the whole output, not just its end, proves that the later insert printed nothing.
  EXPECT_EQ(lines_.get(), out + back);
  EXPECT_EQ(s.shared->reachable.load(), true);
}

TEST_F(HistoryDbTest, RefusedStatementPrintsInsertError) {
  auto s = store();
  // The first connection creates the table, which must exist before the constraint can be added.
  ASSERT_TRUE(history_db_blocking(s));
  query("ALTER TABLE sessions ADD CONSTRAINT no_mallory CHECK (username <> 'mallory')");
  auto e = sample_entry();
  e.username = "mallory";
  drive(rt_, insert_session_row(s, e));
  // Here the server is up and refuses the statement, so the text after the prefix starts with
  // "insert: ", which sets it apart from a failure to get a connection.
  EXPECT_THAT(lines_.get(), StartsWith("quarn-signal: db insert failed: insert: "));
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace quarn::hub
