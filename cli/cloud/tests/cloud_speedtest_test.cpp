// `quarn cloud speedtest`: the verdict rule and the result lines as text, and whole runs against
// the hub program with PostgreSQL: the header and rows for the stream counts asked, the record
// stored (or the warning when it cannot be), the test's objects gone, and --forget.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/speedtest_verb.hpp"
#include "cli/cloud/tests/cloud_fixture.hpp"
#include "cloud/store.hpp"
#include "tests/support/postgres_suite.hpp"

namespace quarn::cli::testing {
namespace {

// Compares the verdict and report texts, built by plain functions from hand-set figures, and then
// runs the command against a hub that SetUp starts for the test. SetUp also puts a token in
// state_, so it has to finish before cloud() or base() is used. A run is judged by its two output
// streams, by the speed record looked up under base(), and by a listing of the folder the
// measurement writes to. The steps of the long test depend on their order, because they share one
// record store.
TEST(SpeedtestLines, VerdictsAndRowsReadAsWritten) {
  struct Case {
    double single, parallel;
    std::string line;
  };
  const std::string faster = " faster \u2192 limited by a SINGLE TCP stream; parallel multipart helps (quarn does it "
                             "automatically for uploads \u226516 MiB).\n";
  const std::string pipe = ") \u2192 limited by the PIPE itself (your ISP link / the server), not the stream.\n";
  // The verdict goes by the unrounded ratio: 16/10 is 1.6 and counts as faster, while 159/100 is
  // 1.59, prints as 1.6 too, and still counts as the pipe. A single-stream speed of 0 gives a
  // ratio of 0.0 instead of a division by zero.
  const std::vector<Case> cases = {{10, 16, "  upload: parallel is 1.6\u00d7" + faster},
                                   {100, 159, "  upload: parallel \u2248 single (1.6\u00d7" + pipe},
                                   {10, 23.4, "  upload: parallel is 2.3\u00d7" + faster},
                                   {10, 10, "  upload: parallel \u2248 single (1.0\u00d7" + pipe},
                                   {0, 50, "  upload: parallel \u2248 single (0.0\u00d7" + pipe}};
  for (const auto& c : cases) EXPECT_EQ(cloudcmd::speedtest_verdict("upload", c.single, c.parallel), c.line) << c.parallel;

  // Speeds print in decimal units: 2097152 B/s reads as 2.1 MB/s, where binary units would give
  // 2.0. Equal upload figures give the pipe verdict and 2097152/1048576 = 2.0 gives the faster
  // one, so both wordings appear in one report.
  quarn::cloud::CloudSpeedtestReport r;
  r.single_up_bps = 13002342;
  r.parallel_up_bps = 13002342;
  r.single_down_bps = 1048576;
  r.parallel_down_bps = 2097152;
  r.parallel = 12;
  EXPECT_EQ(cloudcmd::speedtest_report_lines(r, false),
            "Upload:\n"
            "  1 stream       13.0 MB/s\n"
            "  12 parallel     13.0 MB/s  (aggregate)\n"
            "Download:\n"
            "  1 stream       1.0 MB/s\n"
            "  12 parallel     2.1 MB/s  (aggregate)\n"
            "\nVerdict:\n"
            "  upload: parallel \u2248 single (1.0\u00d7" + pipe +
            "  download: parallel is 2.0\u00d7" + faster);
  // With protocol left unset the report above starts at "Upload:"; setting it adds the Transport
  // line, and the second argument adds the sentence about the stored record.
  r.protocol = "HTTPS \u00b7 HTTP/2";
  // A negative speed must print as 0 B/s. Setting this field at all is what brings in the QUIC
  // section, which the first report does not have.
  r.quic_up_bps = -3;
  const std::string lines = cloudcmd::speedtest_report_lines(r, true);
  EXPECT_TRUE(lines.starts_with("Transport: HTTPS \u00b7 HTTP/2\n"
                                "Stored as this server's steering record: the next uploads pick their lane (QUIC vs "
                                "parallel HTTPS) and fan-out from it (`quarn cloud speedtest --forget` clears it).\n"
                                "Upload:\n"))
      << lines;
  EXPECT_NE(lines.find("  (aggregate)\nQUIC upload:\n  1 connection   0 B/s  (UDP, QUIC)\n\nVerdict:\n"), std::string::npos)
      << lines;
}

class CloudSpeedtestTest : public quarn::testing::PostgresSuite {
 protected:
  void SetUp() override {
    PostgresSuite::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked here
    // before a database is created.
    if (IsSkipped()) return;
    create_database("cloudspeed");
    hub_.emplace(url(), std::map<std::string, std::string>{{"QUARN_CLOUD_LIMITS", R"({"premium":[0,0,0]})"}});
    // A fatal failure in SetUp keeps the test body from running, so base() can dereference the
    // port without a check of its own.
    ASSERT_TRUE(hub_->port) << hub_->err;
    *state_.token = hub_->token("speedy");
  }

  // The hub's refusals and faults are written to its log only: a failed run shows it.
  void TearDown() override {
    // hub_ is still empty when SetUp was skipped or failed early, hence the checks before the log
    // is read.
    if (HasFailure() && hub_ && hub_->hub) std::fprintf(stderr, "[hub log]\n%s\n", hub_->hub->wait_for_err("").c_str());
    PostgresSuite::TearDown();
  }

  CloudRun cloud(std::vector<std::string> args, bool json = false) {
    // The option goes in front of the verb, so callers pass only the verb and its own arguments.
    args.insert(args.begin(), {"--signal", hub_->signal_url()});
    return run_cloud(std::move(args), json);
  }

  // The record is keyed by the HTTP storage address and not by the signal URL given on the command
  // line; a lookup under any other spelling would find nothing.
  std::string base() const { return fmt::format("http://127.0.0.1:{}/storage", *hub_->port); }

  CloudCliState state_;
  std::optional<CloudHub> hub_;
};

TEST_F(CloudSpeedtestTest, EachRunNamesItsStreamsStoresItsRecordAndLeavesNoObjects) {
  struct Row {
    std::vector<std::string> args;
    bool json;
    std::string header;
    std::uint32_t rows;
    std::uint64_t mb;
  };
  // The header repeats the stream count as asked while the report shows the count used: 40 is
  // announced but 16 run. A count of 0 becomes 1 in both places, and leaving the option out gives
  // 4.
  const std::vector<Row> rows = {
      {{"--mb", "1", "--parallel", "0"}, false, "Speedtest: 1 MiB \u00d7 (1 stream, then 1 parallel), each way\u2026\n", 1, 1},
      {{"--mb", "0", "--parallel", "40"}, true, "Speedtest: 0 MiB \u00d7 (1 stream, then 40 parallel), each way\u2026\n", 16, 0},
      {{"--mb", "2"}, false, "Speedtest: 2 MiB \u00d7 (1 stream, then 4 parallel), each way\u2026\n", 4, 2},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"speedtest"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto run = cloud(args, row.json);
    ASSERT_TRUE(run.ok()) << row.header << run.error();
    // The header is the whole of standard error, so a stray warning from a successful run fails
    // here.
    EXPECT_EQ(run.err, row.header);
    EXPECT_TRUE(run.out.starts_with("HTTP mode: http1\nTransport: HTTP \u00b7 HTTP/1.1 [http1]\nStored as this server's"))
        << run.out;
    EXPECT_NE(run.out.find(fmt::format("\n  {} parallel     ", row.rows)), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("QUIC upload:"), std::string::npos);
    // The second row asks for JSON and still gets the plain text report.
    EXPECT_EQ(run.out.find("{"), std::string::npos);
    const auto record = quarn::cloud::lookup_speed_tune(base());
    ASSERT_TRUE(record);
    // Each row asks for a different size, so a record left over from the row before would not
    // match.
    EXPECT_EQ(record->mb, row.mb);
    EXPECT_EQ(record->parallel, row.rows);
    EXPECT_GT(record->single_up_bps, 0);
    EXPECT_GT(record->at, 0);
    EXPECT_EQ(cloud({"ls", ".quarn-speedtest"}).out, "(empty)\n");
  }

  // A record that cannot be written (a folder holds the store's name): the figures all the same,
  // a warning, success.
  const auto store = quarn::cloud::cloud_store_path();
  ASSERT_TRUE(store);
  std::filesystem::remove(*store);
  // The child keeps the folder from being empty, so it can be neither written as a file nor
  // cleared away by a plain remove.
  std::filesystem::create_directories(*store / "blocked");
  auto unstored = cloud({"speedtest", "--mb", "1", "--parallel", "1"});
  ASSERT_TRUE(unstored.ok()) << unstored.error();
  EXPECT_TRUE(unstored.err.find("quarn: warning: the measurement was not stored (") != std::string::npos) << unstored.err;
  EXPECT_EQ(unstored.out.find("Stored as"), std::string::npos) << unstored.out;
  EXPECT_NE(unstored.out.find("Verdict:\n"), std::string::npos);
  // Takes the folder and its child away again, so the --forget runs below do not meet the blocked
  // store.
  std::filesystem::remove_all(*store);

  // --forget with and without a record.
  const std::string forgot = fmt::format("Forgot the stored speedtest for {} \u2014 uploads use the --quic-driven lane "
                                         "and the default fan-out until the next measurement.\n",
                                         base());
  // Running it twice shows that the second --forget succeeds with the same text as the first.
  for (int i = 0; i < 2; ++i) {
    auto gone = cloud({"speedtest", "--forget"});
    ASSERT_TRUE(gone.ok()) << gone.error();
    EXPECT_EQ(gone.out, forgot);
    EXPECT_FALSE(quarn::cloud::lookup_speed_tune(base()));
  }
}

}  // namespace
}  // namespace quarn::cli::testing
