// The one-shot import of an older SQLite history file.
#include <sqlite3.h>

#include <ctime>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/admin/store_admin.hpp"
#include "signal-server/hub/main.hpp"
#include "signal-server/store/store.hpp"
#include "signal-server/tests/history_fixture.hpp"
#include "tests/support/ports.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::drive;

// The columns bytes and connected_at have no type on purpose: SQLite then stores values as given,
// so a row can hold 1.5 or NULL there. The table has no app_version or rungs, which the import
// must leave null.
constexpr const char* OLD_TABLE =
    "CREATE TABLE sessions (id INTEGER PRIMARY KEY, session_id INTEGER, user_sub TEXT, username TEXT, plan TEXT, "
    "ip TEXT, country TEXT, city TEXT, role TEXT, transport TEXT, bytes, connected_at, disconnected_at INTEGER, "
    "extra TEXT)";

// An old history file made with SQLite itself.
std::string make_old_file(const std::string& dir, const std::vector<std::string>& inserts) {
  // Each insert is a string of twelve SQL literals in the column order listed below, spliced in
  // unescaped, so text needs its own quotes.
  const auto path = dir + "/old.db";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  std::string sql = std::string(OLD_TABLE) + ";";
  for (const auto& v : inserts)
    sql += "INSERT INTO sessions (session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,"
           "connected_at,disconnected_at) VALUES (" + v + ");";
  char* err = nullptr;
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
  // SQLite allocates the message, so its own free must release it; a null pointer, the case on
  // success, is accepted.
  sqlite3_free(err);
  sqlite3_close(db);
  return path;
}

// Offers two ways in: import() calls the import directly and returns its result, while
// import_mode() goes through hub_main and yields the exit status and console lines.
class ImportTest : public test::HistoryDbTest {
 protected:
  Result<ImportReport> import(const std::string& path, bool again = false) {
    // Opened on first use and then kept, so repeated imports share one store. A test that uses
    // store_ itself must call import() first.
    if (!store_) store_ = store();
    return drive(rt_, import_sqlite_history(path, *store_, again));
  }
  // The import mode of the program's start-up, on this test's database.
  int import_mode(const std::string& path, std::vector<std::string> args = {}) {
    HubHooks hooks = process_hooks();
    hooks.install_logger = false;
    // Captures path by reference, which holds because hub_main returns before this function does.
    // Every other variable reads as unset, so the machine's own environment cannot leak in.
    hooks.env = [&](const std::string& n) -> std::optional<std::string> {
      if (n == "QUARN_PG") return url();
      if (n == "QUARN_MIGRATE_SQLITE") return path;
      return std::nullopt;
    };
    hooks.console = lines_.console();
    return hub_main(args, hooks, rt_);
  }
  std::optional<HistoryStore> store_;
  quarn::testing::TempDir dir_;
};

TEST_F(ImportTest, EmptyTableGivesZeroAndTheMigratedLine) {
  const auto path = make_old_file(dir_.path(), {});
  HubHooks hooks = process_hooks();
  hooks.install_logger = false;
  hooks.env = [&](const std::string& n) -> std::optional<std::string> {
    if (n == "QUARN_PG") return url();
    if (n == "QUARN_MIGRATE_SQLITE") return path;
    return std::nullopt;
  };
  hooks.console = lines_.console();
  EXPECT_EQ(hub_main({}, hooks, rt_), 0);
  // An empty table is a successful import, not an error, and is reported like any other.
  EXPECT_EQ(lines_.get(), "quarn-signal: migrated 0 session row(s) from " + path + " to PostgreSQL\n");
}

TEST_F(ImportTest, RowsAreCopiedSkippedAndClamped) {
  // The first three rows are importable: a complete one, one with nulls, an empty ip and a
  // negative bytes, and one with a huge bytes. Each of the other five has a single defect.
  const auto path = make_old_file(
      dir_.path(),
      {"7,'sub','ann','basic','1.2.3.4','NL','Delft','sender','quic-direct',100,1000,1100",
       "NULL,NULL,NULL,'free','',NULL,NULL,NULL,NULL,-5,2000,NULL",
       "8,NULL,NULL,'free',NULL,NULL,NULL,NULL,NULL,1152921504606846976,3000,NULL",
       "9,NULL,NULL,NULL,NULL,NULL,NULL,NULL,NULL,1,4000,NULL",       // NULL plan
       "10,NULL,NULL,'free',NULL,NULL,NULL,NULL,NULL,1,NULL,NULL",     // NULL connected_at
       "11,NULL,NULL,'free',NULL,NULL,NULL,NULL,NULL,1.5,5000,NULL",   // REAL bytes
       "12,NULL,NULL,CAST(x'C328' AS TEXT),NULL,NULL,NULL,NULL,NULL,1,6000,NULL",  // invalid UTF-8
       "13,NULL,NULL,x'6672',NULL,NULL,NULL,NULL,NULL,1,7000,NULL"});  // a BLOB is not text
  auto n = import(path);
  ASSERT_TRUE(n) << n.error().message;
  EXPECT_EQ(n->imported, 3u);
  EXPECT_EQ(n->skipped, 5u);
  // The connected_at values 1000, 2000 and 3000 fix the order, so r[0] to r[2] are the first three
  // rows as written.
  auto r = query("SELECT session_id,user_sub,plan,ip,bytes,connected_at,disconnected_at,app_version,rungs FROM sessions "
                 "ORDER BY connected_at");
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0]["session_id"].as<std::int64_t>(), 7);
  EXPECT_EQ(r[0]["user_sub"].as<std::string>(), "sub");
  EXPECT_EQ(r[0]["disconnected_at"].as<std::int64_t>(), 1100);
  EXPECT_TRUE(r[0]["app_version"].is_null());
  EXPECT_TRUE(r[0]["rungs"].is_null());
  EXPECT_TRUE(r[1]["session_id"].is_null());
  // Empty text stays empty text and does not turn into null.
  EXPECT_EQ(r[1]["ip"].as<std::string>(), "");
  // The negative count, -5, is raised to zero and the row is kept.
  EXPECT_EQ(r[1]["bytes"].as<std::int64_t>(), 0);
  // The input was 2^60 and the stored value is 2^50, so an excessive count is lowered to a ceiling
  // instead of causing a skip.
  EXPECT_EQ(r[2]["bytes"].as<std::int64_t>(), 1125899906842624);

  EXPECT_EQ(retention_starts_, 1);
}

TEST_F(ImportTest, MissingFileIsNotCreated) {
  const auto path = dir_.path() + "/nope.db";
  auto n = import(path);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().message, StartsWith("open " + path + ": "));
  // SQLite's plain open creates a missing file, so the import has to open without creation;
  // otherwise a mistyped path would leave an empty database behind.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ImportTest, NoSessionsTableIsAPrepareError) {
  const auto path = dir_.path() + "/other.db";
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // A sound SQLite file with an unrelated table: opening succeeds and the failure comes only when
  // the query on sessions is prepared.
  sqlite3_exec(db, "CREATE TABLE t (a)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  auto n = import(path);
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().message, StartsWith("prepare: "));
}

TEST_F(ImportTest, ServerDownAfterTheFileIsRead) {
  const auto path = make_old_file(dir_.path(), {"1,NULL,NULL,'free',NULL,NULL,NULL,NULL,NULL,1,10,NULL"});
  test::Lines lines;
  // Nothing listens on a port that was just free, so connecting is refused. The error comes out of
  // the import, not out of opening the store.
  auto s = open_history_store(
      "postgresql://quarn:x@127.0.0.1:" + std::to_string(quarn::testing::free_tcp_port()) + "/quarn", lines.console());
  auto n = drive(rt_, import_sqlite_history(path, s));
  ASSERT_FALSE(n);
  EXPECT_THAT(n.error().message, StartsWith("pg pool: "));
  // The file comes first: with a file that cannot be read the pool is never asked.
  auto missing = drive(rt_, import_sqlite_history(dir_.path() + "/none.db", s));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, StartsWith("open "));
}

TEST_F(ImportTest, UnparsableAddressDisablesHistory) {
  const auto path = make_old_file(dir_.path(), {});
  HubHooks hooks = process_hooks();
  hooks.install_logger = false;
  hooks.env = [&](const std::string& n) -> std::optional<std::string> {
    // The quote is never closed, so the connection string cannot be parsed and no connection is
    // attempted.
    if (n == "QUARN_PG") return "host='db";
    if (n == "QUARN_MIGRATE_SQLITE") return path;
    return std::nullopt;
  };
  hooks.console = lines_.console();
  // Two lines are expected, the parse error first and then the import's own failure, along with
  // exit status 1.
  EXPECT_EQ(hub_main({}, hooks, rt_), 1);
  EXPECT_THAT(lines_.get(), StartsWith("quarn-signal: bad QUARN_PG url: "));
  EXPECT_THAT(lines_.get(), ::testing::EndsWith("quarn-signal: migration FAILED: history is disabled\n"));
}

TEST_F(ImportTest, ThirdInsertRefusedKeepsNothing) {
  const auto path = make_old_file(dir_.path(), {"1,NULL,NULL,'free',NULL,NULL,NULL,NULL,NULL,1,10,NULL",
                                                "2,NULL,NULL,'free',NULL,NULL,NULL,NULL,NULL,1,20,NULL",
                                                "3,NULL,NULL,'free',NULL,NULL,NULL,NULL,NULL,1,30,NULL",
                                                "4,NULL,NULL,'free',NULL,NULL,NULL,NULL,NULL,1,40,NULL"});
  // The sessions table has to exist before a trigger can be attached to it, so the database is set
  // up here, ahead of the import.
  ASSERT_TRUE(history_db_blocking(store()));
  query("CREATE FUNCTION refuse_third() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF NEW.session_id = 3 THEN "
        "RAISE EXCEPTION 'third row refused'; END IF; RETURN NEW; END $$");
  query("CREATE TRIGGER refuse_third BEFORE INSERT ON sessions FOR EACH ROW EXECUTE FUNCTION refuse_third()");
  auto n = import(path);
  ASSERT_FALSE(n);
  // Rows 1 and 2 had gone in when row 3 was refused. The zero count below shows that they were
  // rolled back with it.
  EXPECT_THAT(n.error().message, StartsWith("insert (after 2 rows): "));
  EXPECT_THAT(n.error().message, HasSubstr("third row refused"));
  EXPECT_THAT(n.error().message, ::testing::EndsWith("; nothing imported"));
  EXPECT_EQ(count(), 0);
  // Not marked as imported either: the file can be imported once the cause is mended.
  query("DROP TRIGGER refuse_third ON sessions");
  auto mended = import(path);
  ASSERT_TRUE(mended) << mended.error().message;
  EXPECT_EQ(mended->imported, 4u);
}

// 20,000 rows with a stretch of pages overwritten in the middle of the file.
TEST_F(ImportTest, FileCorruptPartWayFailsWithStatusOneAndImportsNothing) {
  const auto path = dir_.path() + "/big.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // The page size takes effect only if set before the first table is created. The recursive
    // query then yields all 20,000 rows in one statement.
    const std::string sql = std::string("PRAGMA page_size=4096;") + OLD_TABLE +
                            ";WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < 20000) "
                            "INSERT INTO sessions (session_id,user_sub,plan,bytes,connected_at) "
                            "SELECT i, 'user-' || i, 'free', i, 1700000000 + i FROM n;";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Sets up the database first, so that the count at the end has a table to query even though the
  // import fails.
  ASSERT_TRUE(history_db_blocking(store()));
  auto bytes = test::read_bytes(path);
  // With more than 40 pages, the four damaged ones lie far from the start, so the header and table
  // definition survive and the failure comes while rows are being read.
  ASSERT_GT(bytes.size(), 40u * 4096);
  // Integer division rounds down to a page start: 41 pages are 167936 bytes, half is 83968, and
  // the result is 81920, the start of the page at index 20.
  const std::size_t middle = bytes.size() / 2 / 4096 * 4096;
  for (std::size_t i = middle; i < middle + 4 * 4096; ++i) bytes[i] = static_cast<char>(0xA5 ^ (i * 7));
  test::write_bytes(path, bytes);

  EXPECT_EQ(import_mode(path), 1);
  EXPECT_THAT(lines_.get(), StartsWith("quarn-signal: migration FAILED: read (after ")) << lines_.get();
  EXPECT_THAT(lines_.get(), HasSubstr("malformed")) << lines_.get();
  EXPECT_EQ(count(), 0);
}

TEST_F(ImportTest, SecondImportIsRefusedUnlessAskedAndErasedUsersStayErased) {
  // Recent rows: the import mode's store runs the retention pass, which would drop old ones.
  const auto at = std::to_string(std::time(nullptr) - 3600);
  std::vector<std::string> rows;
  // Session ids run from 1 to 4. Ann has two rows, Bob one, and the last row has no user, which an
  // erasure by subject must not match.
  for (const char* who : {"'ann','Ann'", "'bob','Bob'", "'ann','Ann'", "NULL,NULL"})
    rows.push_back(std::to_string(rows.size() + 1) + "," + who + ",'free',NULL,NULL,NULL,NULL,NULL,1," + at + ",NULL");
  const auto path = make_old_file(dir_.path(), rows);
  EXPECT_EQ(import_mode(path), 0);
  EXPECT_EQ(lines_.get(), "quarn-signal: migrated 4 session row(s) from " + path + " to PostgreSQL\n");

  // The first import ran through hub_main with a store of its own, so this refusal rests on a
  // record in the database and not on anything held in memory.
  auto twice = import(path);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ErrorKind::Conflict);
  EXPECT_THAT(twice.error().message, StartsWith(path + " was imported before (4 rows, from " + path));
  EXPECT_THAT(twice.error().message, HasSubstr("add -migrate-again"));
  EXPECT_EQ(count(), 4);

  // Erased softly (the rows stay without the subject), the user is not brought back by a repeat.
  auto erased = drive(rt_, erase_user_history(*store_, "ann", false));
  ASSERT_TRUE(erased) << erased.error().message;
  EXPECT_EQ(*erased, 2u);
  EXPECT_EQ(query("SELECT count(*) FROM history_erasures")[0][0].as<int>(), 1);
  // The erasure record must not hold the subject in readable form, or erasing would itself keep
  // the name.
  EXPECT_EQ(query("SELECT count(*) FROM history_erasures WHERE subject_sha256 LIKE '%ann%'")[0][0].as<int>(), 0);

  // The same file under another name is the same file.
  const auto copy = dir_.path() + "/copy.db";
  std::filesystem::copy_file(path, copy);
  EXPECT_EQ(import_mode(copy), 1);
  EXPECT_THAT(lines_.get(), HasSubstr("quarn-signal: migration FAILED: " + copy + " was imported before"));

  // Of the four rows in the file Ann's two are left out, so Bob's row and the one without a user
  // are added a second time.
  EXPECT_EQ(import_mode(copy, {"-migrate-again"}), 0);
  EXPECT_THAT(lines_.get(), ::testing::EndsWith("quarn-signal: migrated 2 session row(s) from " + copy +
                                                " to PostgreSQL\n"
                                                "quarn-signal: left out 2 row(s) of users erased from the history\n"));
  EXPECT_EQ(count("user_sub = 'ann'"), 0);
  EXPECT_EQ(count("user_sub = 'bob'"), 2);
  // Four rows from the first import, still there because the soft erasure only removed Ann's
  // subject, plus the two just added.
  EXPECT_EQ(count(), 6);
}

}  // namespace
}  // namespace quarn::hub
