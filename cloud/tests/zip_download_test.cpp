// The zip download's busy back-off on virtual time: waits grow by 250 ms an answer, a longer hint
// from the hub wins, no wait passes 5 s whatever the hub asks, and the window ends the retries
// with the count of refusals.
#include "cloud/zip_download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cloud/tests/cloud_fixture.hpp"
#include "core/clock.hpp"
#include "core/tests/auth_fixture.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cloud {
namespace {

using quarn::testing::RecordedReply;
using quarn::testing::RecordedRequest;
using quarn::testing::RecordingServer;
using std::chrono::milliseconds;

// Downloads an archive from a local server that refuses a set number of requests, and compares
// each wait the client asked for with an exact list. This helper builds the refusal, a 503 with
// the busy header, plus a hint where a test wants one. The fixture installs a clock that records
// the sleeps, so a minute of back-off takes no real time. One test lets the download succeed in
// the end, the other lets the retry window run out.
RecordedReply busy(std::vector<std::pair<std::string, std::string>> extra = {}) {
  RecordedReply r{503, {{"x-quarn-busy", "1"}, {"Content-Type", "application/json"}}, R"({"error":"busy"})"};
  for (auto& h : extra) r.headers.push_back(std::move(h));
  return r;
}

class ZipBackOff : public test::CloudTest {
 protected:
  // The clock is installed for each test and removed in TearDown, which also runs after a failed
  // assertion and before clock_ is destroyed.
  void SetUp() override { set_app_clock(&clock_); }
  void TearDown() override { set_app_clock(nullptr); }
  quarn::test::RecordingClock clock_;
  quarn::testing::TempDir dir_{"quarn-zip-backoff"};
};

TEST_F(ZipBackOff, WaitsGrowByAQuarterSecondAndNeverPassFiveSeconds) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> hint;
    std::size_t refusals;
    std::vector<milliseconds> waits;
  };
  std::vector<milliseconds> growing;
  // Reaches 5000 ms at n = 20, so the last two waits show that it stays there.
  for (int n = 1; n <= 22; ++n) growing.push_back(std::min(milliseconds(250 * n), milliseconds(5000)));
  // Each wait is the longer of step and hint: a hint of 1 s covers the first four refusals, and
  // the fifth step, 1250 ms, passes it. No jitter is added, so the lists are exact.
  const Row rows[] = {
      {"no hint", {}, 22, growing},
      {"Retry-After 30", {{"Retry-After", "30"}}, 3, {milliseconds(5000), milliseconds(5000), milliseconds(5000)}},
      {"a hint between", {{"Retry-After", "1"}}, 5,
       {milliseconds(1000), milliseconds(1000), milliseconds(1000), milliseconds(1000), milliseconds(1250)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The rows share one clock, so the waits of the row before must go first.
    clock_.sleeps.clear();
    std::atomic<std::size_t> answered{0};
    RecordingServer hub([&](const RecordedRequest&) {
      // fetch_add returns the count before this request, so exactly row.refusals requests are
      // refused and the next one gets the archive.
      if (answered.fetch_add(1) < row.refusals) return busy(row.hint);
      RecordedReply r{200, {{"x-quarn-total", "4"}}, "PK.."};
      return r;
    });
    ASSERT_TRUE(hub.ok()) << hub.error();
    auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", hub.port()));
    auto got = run(download_zip(c, "photos", dir_.path() + "/photos.zip", nullptr));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(clock_.recorded(), row.waits);
    EXPECT_EQ(quarn::testing::read_file_text(dir_.path() + "/photos.zip"), "PK..");
  }
  // The three rows make 33 requests in all, 30 of them refused.
  EXPECT_EQ(fetches_->load(), 3) << "one token for each download, reused by its retries";
}

TEST_F(ZipBackOff, TheWindowEndsTheRetriesWithTheCountOfRefusals) {
  quarn::testing::ScopedEnv window("QUARN_CLOUD_BUSY_RETRY_SECS", "2");
  // Refuses without end, so only the window can stop the retries.
  RecordingServer hub([](const RecordedRequest&) { return busy(); });
  ASSERT_TRUE(hub.ok()) << hub.error();
  auto c = client_for(fmt::format("http://127.0.0.1:{}/storage", hub.port()));
  auto got = run(download_zip(c, "photos", dir_.path() + "/photos.zip", nullptr));
  ASSERT_FALSE(got);
  // 250 + 500 + 750 = 1.5 s spent; the fourth wait (1 s) would pass the 2 s window.
  EXPECT_EQ(got.error().display(),
            "503: server busy \u2014 the archive was refused 4 times over 2 s (QUARN_CLOUD_BUSY_RETRY_SECS raises the window)");
  EXPECT_TRUE(got.error().busy);
  // Three waits for four refusals: the wait that would pass the window is not begun.
  EXPECT_EQ(clock_.recorded(), (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(750)}));
  // A download that gives up leaves nothing under the target name.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/photos.zip"));
}

}  // namespace
}  // namespace quarn::cloud
