// The hourly retention pass: plain deletion, or archiving to monthly files before deleting by id.
#include "signal-server/store/store_retention.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "signal-server/store/store_archive.hpp"
#include "signal-server/tests/history_fixture.hpp"
#include "tests/support/process.hpp"

namespace quarn::hub {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::drive;
using test::gunzip_all;
using test::read_bytes;

// Handed to retention_pass as the current time, so that ages such as NOW - 8 * DAY fall on the
// same side of a window in each run.
constexpr std::int64_t NOW = 1'750'000'000;  // 2025-06-15
constexpr std::int64_t DAY = 86400;

EnvLookup env_of(std::map<std::string, std::string> vars) {
  // The map is moved into the lambda, so the lookup stays valid after the function's argument is
  // gone.
  return [vars = std::move(vars)](const std::string& n) -> std::optional<std::string> {
    auto it = vars.find(n);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
}

TEST(RetentionSettings, Table) {
  struct Case {
    std::optional<std::string> value;
    std::int64_t archive, retain;
  };
  // Each value is tried for both settings. Archive days have a floor of 7, so "0", "1" and "-3"
  // all give 7. Retain days take 0 and 1 as they are and turn a negative value into the default
  // 90. Blanks around a number are ignored, while "12d" is no number and gives both defaults.
  const Case cases[] = {
      {std::nullopt, 30, 90}, {"0", 7, 0},     {"1", 7, 1},      {" 45 ", 45, 45}, {"-3", 7, 90},
      {"abc", 30, 90},        {"+12", 12, 12}, {"12d", 30, 90},  {"", 30, 90},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> vars;
    // An absent value leaves the map empty, which tests an unset variable separately from an empty
    // one.
    if (c.value) vars = {{"QUARN_LOG_ARCHIVE_DAYS", *c.value}, {"QUARN_DB_RETAIN_DAYS", *c.value}};
    EXPECT_EQ(archive_days(env_of(vars)), c.archive) << c.value.value_or("(unset)");
    EXPECT_EQ(retain_days(env_of(vars)), c.retain) << c.value.value_or("(unset)");
  }
  // A folder of blanks counts as none, which selects plain deletion. Otherwise only the outer
  // blanks go, so "/a b" keeps its inner one.
  EXPECT_EQ(history_archive_dir(env_of({{"QUARN_LOG_ARCHIVE_DIR", "  "}})), std::nullopt);
  EXPECT_EQ(history_archive_dir(env_of({{"QUARN_LOG_ARCHIVE_DIR", " /a b "}})), "/a b");
  EXPECT_EQ(history_archive_dir(env_of({})), std::nullopt);
  EXPECT_EQ(retention_cutoff(NOW, 7), NOW - 7 * DAY);
}

class RetentionTest : public test::HistoryDbTest {
 protected:
  void SetUp() override {
    test::HistoryDbTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(history_db_blocking(store()));
  }
  // Rows connected `age_days` before NOW, with ids in insertion order.
  void add_rows(int n, std::int64_t connected_at, const std::string& rungs = "NULL") {
    // The session ids start at 1 in each call. The rungs argument is spliced in as SQL, so a text
    // value must bring its own quotes.
    query(fmt::format("INSERT INTO sessions (session_id, plan, connected_at, disconnected_at, rungs) SELECT g, 'free', "
                      "{}, {}, {} FROM generate_series(1, {}) g",
                      connected_at, connected_at + 5, rungs, n));
  }
  // Opens a store with the given settings for each pass, so one test can run several
  // configurations over the same rows.
  void pass(std::map<std::string, std::string> env) { drive(rt_, retention_pass(store(std::move(env)), NOW)); }
  std::string archive_dir() const { return dir_.path() + "/archive"; }
  std::string month_text(const std::string& name) { return gunzip_all(read_bytes(archive_dir() + "/" + name)); }
  quarn::testing::TempDir dir_;
};

TEST_F(RetentionTest, PlainModeWindows) {
  add_rows(1, NOW - 100 * DAY);
  add_rows(1, NOW - 80 * DAY);
  add_rows(1, NOW - 2 * DAY);
  // Zero turns deletion off: even the 100-day row stays, and nothing is printed.
  pass({{"QUARN_DB_RETAIN_DAYS", "0"}});
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(lines_.get(), "");
  // The negative value gives 90 days, so the 100-day row goes and the 80-day one stays. The blank
  // folder keeps this in plain mode.
  pass({{"QUARN_DB_RETAIN_DAYS", "-4"}, {"QUARN_LOG_ARCHIVE_DIR", "   "}});
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(lines_.get(), "quarn-signal: db: pruned 1 session row(s) past the retention window\n");
  pass({{"QUARN_DB_RETAIN_DAYS", "3"}});
  EXPECT_EQ(count(), 1);
  EXPECT_FALSE(fs::exists(archive_dir()));
}

TEST_F(RetentionTest, ArchiveWindowFloorAndDefault) {
  add_rows(1, NOW - 40 * DAY);
  add_rows(1, NOW - 20 * DAY);
  add_rows(1, NOW - 8 * DAY);
  add_rows(1, NOW - 6 * DAY);
  // The retention window plays no part in archive mode.
  pass({{"QUARN_LOG_ARCHIVE_DIR", archive_dir()}, {"QUARN_DB_RETAIN_DAYS", "1"}});
  // The default archive window of 30 days takes only the 40-day row. Had the one-day retention
  // setting applied, all four would be gone.
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(lines_.get(), "quarn-signal: db: archived 1 session row(s) to " + archive_dir() + "\n");
  // The one day asked for is raised to 7, so the rows of 20 and 8 days go and the one of 6 days
  // stays.
  pass({{"QUARN_LOG_ARCHIVE_DIR", archive_dir()}, {"QUARN_LOG_ARCHIVE_DAYS", "1"}});
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(count("connected_at = " + std::to_string(NOW - 6 * DAY)), 1);
}

TEST_F(RetentionTest, BacklogGoesOutInBatchesWithOneReport) {
  add_rows(12001, 1'700'000'000);  // 2023-11
  pass({{"QUARN_LOG_ARCHIVE_DIR", archive_dir()}});
  EXPECT_EQ(count(), 0);
  // The total is printed once after the last batch, not once per batch.
  EXPECT_EQ(lines_.get(), "quarn-signal: db: archived 12001 session row(s) to " + archive_dir() + "\n");
  int members = 0;
  const auto text = gunzip_all(read_bytes(archive_dir() + "/sessions-2023-11.jsonl.gz"), &members);
  EXPECT_EQ(members, 3);  // 5000, 5000 and 2001
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 12001);
}

TEST_F(RetentionTest, LinesGoToTheirMonthsInOrder) {
  // The base value is midnight UTC on 1 February 2024, so ten seconds either way decides the file.
  add_rows(1, 1'706'745'600 + 10, "'[{\"rung\":\"ice\",\"ms\":5}]'");  // 2024-02-01
  add_rows(1, 1'706'745'600 - 10, "'not json'");                       // 2024-01-31
  add_rows(1, 1'706'745'600 - 20, "'[]'");
  add_rows(1, 0);
  pass({{"QUARN_LOG_ARCHIVE_DIR", archive_dir()}});
  EXPECT_EQ(count(), 0);
  const auto jan = month_text("sessions-2024-01.jsonl.gz");
  const auto feb = month_text("sessions-2024-02.jsonl.gz");
  const auto epoch = month_text("sessions-1970-01.jsonl.gz");
  ASSERT_EQ(std::count(jan.begin(), jan.end(), '\n'), 2);
  // The row at -10 was inserted before the one at -20, yet comes after it: lines follow the
  // connection time, not the insertion order.
  EXPECT_LT(jan.find("\"connected_at\":1706745580"), jan.find("\"connected_at\":1706745590"));
  EXPECT_THAT(jan, HasSubstr("\"rungs\":[]"));
  // Stored text that does not parse becomes null, so one bad value does not hold back the row or
  // its batch.
  EXPECT_THAT(jan, HasSubstr("\"rungs\":null"));
  // The rungs are written as nested JSON and not as a quoted string, with their keys in sorted
  // order.
  EXPECT_THAT(feb, HasSubstr("\"rungs\":[{\"ms\":5,\"rung\":\"ice\"}]"));
  // The text is compared up to the id and again after it, because the database assigns that value.
  EXPECT_THAT(epoch, StartsWith("{\"app_version\":null,\"bytes\":0,\"city\":null,\"connected_at\":0,\"country\":null,"
                                "\"disconnected_at\":5,\"id\":"));
  EXPECT_THAT(epoch, HasSubstr(",\"ip\":null,\"plan\":\"free\",\"platform\":null,\"rejected\":null,\"role\":null,"
                               "\"rungs\":null,\"session_id\":1,\"sig_rev\":null,\"transport\":null,\"user_sub\":null,"
                               "\"username\":null,\"wire_rev\":null}\n"));
}

TEST_F(RetentionTest, UnusableFolderDeletesNothing) {
  add_rows(2, 1000);
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // rights the test runs with.
  test::write_bytes(dir_.path() + "/file", "x");
  const auto folder = dir_.path() + "/file/sub";
  pass({{"QUARN_LOG_ARCHIVE_DIR", folder}, {"QUARN_DB_RETAIN_DAYS", "1"}});
  // The one-day retention setting would allow deletion in plain mode, but an unusable archive
  // folder does not switch the pass over to it.
  EXPECT_EQ(count(), 2);
  EXPECT_THAT(lines_.get(), StartsWith("quarn-signal: db: archive dir " + folder + " unusable: "));
  EXPECT_THAT(lines_.get(), ::testing::EndsWith(" — NOT deleting; rows stay in PostgreSQL\n"));
}

TEST_F(RetentionTest, WriteFailureKeepsTheRows) {
  add_rows(2, 1000);
  fs::create_directories(archive_dir() + "/sessions-1970-01.jsonl.gz");  // cannot be opened for writing
  pass({{"QUARN_LOG_ARCHIVE_DIR", archive_dir()}});
  EXPECT_EQ(count(), 2);
  EXPECT_THAT(lines_.get(), StartsWith("quarn-signal: db: archive write failed: "));
  EXPECT_THAT(lines_.get(), ::testing::EndsWith(" — NOT deleting; rows stay in PostgreSQL for the next pass\n"));
}

TEST_F(RetentionTest, FailedDeleteLeavesTheLinesForASecondArchiving) {
  add_rows(2, 1000);
  // Makes the delete fail after the archive lines are already on disk, the one point where file
  // and table can disagree.
  query("CREATE FUNCTION no_delete() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'kept'; END $$");
  query("CREATE TRIGGER no_delete BEFORE DELETE ON sessions FOR EACH ROW EXECUTE FUNCTION no_delete()");
  pass({{"QUARN_LOG_ARCHIVE_DIR", archive_dir()}});
  EXPECT_EQ(count(), 2);
  EXPECT_THAT(lines_.get(), StartsWith("quarn-signal: db: archive delete failed: "));
  query("DROP TRIGGER no_delete ON sessions");
  pass({{"QUARN_LOG_ARCHIVE_DIR", archive_dir()}});
  EXPECT_EQ(count(), 0);
  const auto text = month_text("sessions-1970-01.jsonl.gz");
  // Two rows archived twice make four lines. Writing before deleting means that a failure repeats
  // lines and never loses them, so a reader of the archive must expect duplicates.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(RetentionTest, TaskRunsAPassAtOnceThenSleeps) {
  add_rows(1, 1000);
  auto s = store({{"QUARN_DB_RETAIN_DAYS", "1"}});
  // Shared ownership lets the lambda be copied into RetentionSleep, which a promise held by value
  // would prevent.
  auto slept = std::make_shared<std::promise<void>>();
  RetentionSleep sleep = [slept]() -> boost::asio::awaitable<void> {
    // Signals that the first pass has finished. A promise can be set only once, so the day-long
    // timer below also keeps the task from coming round to a second call.
    slept->set_value();
    const auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer never(ex, std::chrono::hours(24));
    boost::system::error_code ec;
    // Puts a cancelled wait into ec instead of throwing it out of the coroutine.
    auto token = boost::asio::redirect_error(boost::asio::use_awaitable, ec);
    co_await never.async_wait(token);
  };
  auto fut = slept->get_future();
  boost::asio::co_spawn(rt_.executor(), history_retention_task(s, sleep), boost::asio::detached);
  // The task is detached and does not end by itself, so the test waits for the signal, with a
  // bound so that a stuck pass fails instead of hanging.
  ASSERT_EQ(fut.wait_for(test::TASK_BOUND), std::future_status::ready);
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace quarn::hub
