// `quarn cloud down --zip` against a recording server in the hub's place: the archive of exactly
// the announced length under its name, the busy back-off on a hand-set clock with one token, and
// each way the body can disagree with the announcement, which leaves no partial and an older
// archive as it was.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "cli/cloud/tests/cloud_fixture.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/tests/auth_fixture.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::cli::testing {
namespace {

namespace fs = std::filesystem;
using quarn::testing::RecordedReply;
using quarn::testing::RecordedRequest;
using quarn::testing::RecordingServer;
using std::chrono::milliseconds;

// Serves made-up archives whose announced and sent lengths are set apart, and checks which of them
// `down --zip` accepts. Replies are built by archive() and busy(), a RecordingServer hands them
// out and counts the requests, and zip() runs the command against it. Sent bytes follow a fixed
// pattern that generated() rebuilds for comparison. In the first test the order matters: the good
// download leaves the archive that each failing one must not touch.
RecordedReply archive(std::uint64_t declared, std::uint64_t sent) {
  RecordedReply r;
  r.headers = {{"Content-Type", "application/zip"}, {"x-quarn-total", std::to_string(declared)}};
  r.generated_bytes = sent;
  return r;
}

// The x-quarn-busy header is what asks the client to try again, not the status; a 503 without it
// fails at once, as plain_503 shows.
RecordedReply busy(unsigned status = 503) {
  RecordedReply r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"x-quarn-busy", "1"}};
  r.body = R"({"error":"busy"})";
  return r;
}

// Builds the bytes the server generates for a body of this length, each depending only on its
// position.
std::string generated(std::uint64_t n) {
  std::string s(n, '\0');
  for (std::uint64_t i = 0; i < n; ++i) s[i] = quarn::testing::pattern_byte(i);
  return s;
}

class CloudZipTest : public ::testing::Test {
 protected:
  // The "out" folder is not made here, so the first successful download has to create it.
  CloudRun zip(const RecordingServer& server, const std::string& path, bool json = false) {
    return run_cloud({"--signal", fmt::format("ws://127.0.0.1:{}/ws", server.port()), "down", path, "--zip", "--to",
                      dest_.path() + "/out"},
                     json);
  }
  std::string out(const std::string& name) const { return dest_.path() + "/out/" + name; }

  CloudCliState state_;
  quarn::testing::TempDir dest_{"quarn-cloudzip"};
};

TEST_F(CloudZipTest, TheArchiveTakesItsNameOnlyWhenExactlyTheAnnouncedBytesArrived) {
  RecordingServer whole([](const RecordedRequest& r) {
    // The slash may arrive escaped or plain. Any other target gets a 404, so a wrongly built
    // request fails the test.
    if (r.target != "/storage/zip?path=Photos%2F" && r.target != "/storage/zip?path=Photos/") return RecordedReply{404};
    return archive(70000, 70000);
  });
  ASSERT_TRUE(whole.ok()) << whole.error();
  auto human = zip(whole, "Photos/");
  ASSERT_TRUE(human.ok()) << human.error();
  EXPECT_TRUE(human.out.starts_with("Saved " + out("Photos.zip") + " (70.0 KB)")) << human.out;
  EXPECT_EQ(human.err.find('\r'), std::string::npos) << human.err;  // standard error is no terminal here
  EXPECT_EQ(quarn::testing::read_file_text(out("Photos.zip")), generated(70000));
  auto event = zip(whole, "Photos/", true);
  EXPECT_EQ(event.events_but_progress(), fmt::format(R"({{"bytes":70000,"event":"saved","local":"{}","path":"Photos/","zip":true}})"
                                   "\n",
                                   out("Photos.zip")));

  // Each disagreement fails with its text and leaves the older archive and no partial.
  struct Row {
    RecordedReply reply;
    std::string message;
  };
  RecordedReply no_total = archive(5, 5);
  // Drops the length header, which works because archive() puts it last in the list.
  no_total.headers.pop_back();
  RecordedReply plain_503;
  plain_503.status = 503;
  plain_503.body = R"({"error":"down"})";
  RecordedReply cut = archive(70000, 70000);
  cut.cut_after = 1000;
  // The two length rows miss by a single byte on either side of 70000, so a check that allowed any
  // slack would let one of them through.
  const std::vector<Row> rows = {
      {no_total, "download zip: the server sent no X-Quarn-Total"},
      {archive(70000, 69999), "download zip: the archive ended after 69999 of 70000 bytes"},
      {archive(70000, 70001), "download zip: archive longer than the declared 70000 bytes"},
      {plain_503, "503: down"},
  };
  for (const auto& row : rows) {
    // The reply is captured by reference, which holds because the server lives only for this turn
    // of the loop.
    RecordingServer server([&row](const RecordedRequest&) { return row.reply; });
    auto failed = zip(server, "Photos");
    EXPECT_EQ(failed.error(), row.message);
    EXPECT_EQ(failed.out, "");
    // A single request shows that none of these failures is tried again.
    EXPECT_EQ(server.requests().size(), 1u) << row.message;
    // Compares against the archive saved by the first download above, byte for byte.
    EXPECT_EQ(quarn::testing::read_file_text(out("Photos.zip")), generated(70000)) << row.message;
    EXPECT_FALSE(fs::exists(out("Photos.zip.partial"))) << row.message;
  }
  // Kept out of the table because the middle of its message is not fixed; only the start and the
  // total at the end are compared.
  RecordingServer cutting([&cut](const RecordedRequest&) { return cut; });
  auto broken = zip(cutting, "Photos");
  EXPECT_TRUE(broken.error().starts_with("download zip: ")) << broken.error();
  EXPECT_TRUE(broken.error().ends_with(" of 70000 bytes)") || broken.error().ends_with(" of 70000 bytes"))
      << broken.error();
  EXPECT_FALSE(fs::exists(out("Photos.zip.partial")));
  EXPECT_EQ(quarn::testing::read_file_text(out("Photos.zip")), generated(70000));

  // Nothing local is made before the announcement; an empty archive is a file of 0 bytes.
  RecordingServer bare([&no_total](const RecordedRequest&) { return no_total; });
  ASSERT_FALSE(run_cloud({"--signal", fmt::format("ws://127.0.0.1:{}/ws", bare.port()), "down", "x", "--zip", "--to",
                          dest_.path() + "/never"})
                   .ok());
  // Even the target folder must not exist, since the reply failed before it announced a length.
  EXPECT_FALSE(fs::exists(dest_.path() + "/never"));
  RecordingServer empty([](const RecordedRequest&) { return archive(0, 0); });
  auto nothing = zip(empty, "");
  ASSERT_TRUE(nothing.ok()) << nothing.error();
  // The path gives no name, so the archive takes the fallback leaf download.bin with .zip added.
  // No bytes at all is a valid archive length here.
  EXPECT_EQ(nothing.out, "Saved " + out("download.bin.zip") + " (0 B)\n");
  EXPECT_EQ(fs::file_size(out("download.bin.zip")), 0u);
}

TEST_F(CloudZipTest, ABusyHubIsAskedAgainWithGrowingWaitsWithinTheWindow) {
  quarn::test::RecordingClock clock;
  // Waits now go to the recording clock, so the test sees their lengths without spending the time.
  set_app_clock(&clock);
  // Declared after the clock and so destroyed before it: the global pointer is reset while the
  // clock still exists, even when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { set_app_clock(nullptr); }
  } restore;
  int answered = 0;
  // Requests 1 to 3 are answered busy and the fourth gets 10 bytes, which makes three waits and
  // four requests.
  RecordingServer server([&answered](const RecordedRequest&) { return ++answered <= 3 ? busy() : archive(10, 10); });
  auto fetched = zip(server, "Photos");
  ASSERT_TRUE(fetched.ok()) << fetched.error();
  // Each wait is 250 ms longer than the one before.
  EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{milliseconds(250), milliseconds(500), milliseconds(750)}));
  // The token is fetched once and reused for the retries. This has to be checked before the next
  // command, which may ask for its own.
  EXPECT_EQ(*state_.token_calls, 1);
  EXPECT_EQ(server.requests().size(), 4u);

  // A zero window gives up at the first busy answer; the kind says to try later.
  quarn::testing::ScopedEnv window("QUARN_CLOUD_BUSY_RETRY_SECS", "0");
  RecordingServer stuck([](const RecordedRequest&) { return busy(429); });
  auto refused = zip(stuck, "Photos");
  EXPECT_EQ(refused.error(),
            "429: server busy \u2014 the archive was refused 1 times over 0 s (QUARN_CLOUD_BUSY_RETRY_SECS raises the window)");
  // A 429 with the busy header gets the kind that stands for a rate limit, as the busy rows of the
  // transfer tests do.
  EXPECT_EQ(refused.result.error().wire, WireErrorKind::RateLimited);
  EXPECT_EQ(stuck.requests().size(), 1u);
  // The 10-byte archive from the first half is still there after the refusal.
  EXPECT_EQ(fs::file_size(out("Photos.zip")), 10u);
}

}  // namespace
}  // namespace quarn::cli::testing
