// Drive downloads against the fake Google server: one request or 16 MiB ranges by size and
// parallel count, the bytes in order, and every way the answer can go wrong leaving an existing
// file as it was and no temporary behind.

#include "s3/gdrive_download.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/core.h>

#include "core/env.hpp"
#include "core/runtime.hpp"
#include "s3/storage_config.hpp"
#include "tests/support/fake_google.hpp"
#include "tests/support/process.hpp"
#include "tests/support/recording_server.hpp"

namespace quarn::s3 {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::FakeGoogle;
using testing::FakeReply;

// The tests run drive_download_file on a real Runtime against the fake Google server and judge it
// by the requests the server recorded, the bytes on disk and the progress calls. SetUp points
// QUARN_GOOGLE_API_BASE at the server before it builds the client. The download helper then blocks
// until the coroutine ends, so a test can read the file, progress_ and the request log straight
// afterwards. Failures are made by scripting replies or by having the server ignore ranges.
constexpr std::uint64_t MiB16 = DRIVE_PART_BYTES;

// Each byte is computed from its offset rather than being one repeated filler, so a part written
// at the wrong place can show up when the whole file is compared.
std::string content_of(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t i = 0; i < size; ++i) out[i] = testing::pattern_byte(i);
  return out;
}

// A file that can't be opened gives the same empty text as an empty file.
std::string read_whole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class DriveDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(google_.ok()) << google_.error();
    env_.set("QUARN_GOOGLE_API_BASE", google_.base_url());
    auto agent = storage_http_client();
    ASSERT_TRUE(agent.has_value());
    client_.emplace(make_drive_client("fake-client.apps", "fake-secret", google_.add_grant(), std::move(*agent)));
  }

  // Clears progress_ first, so it holds the calls of the latest download only. The coroutine runs
  // on the threads of rt_ while get() blocks the caller, which also keeps remote and local alive
  // until the download has ended.
  Result<void> download(const std::string& remote, const std::filesystem::path& local, std::uint32_t parallel,
                        DriveDownloadLimits limits = {}) {
    progress_.clear();
    auto task = drive_download_file(*client_, remote, local, [this](std::uint64_t d, std::uint64_t t) {
      progress_.emplace_back(d, t);
    }, parallel, limits);
    return asio::co_spawn(rt_.executor(), std::move(task), asio::use_future).get();
  }

  // The media requests of one file, in the order they came.
  std::vector<testing::FakeRequest> media(const std::string& id) const {
    // The metadata request and the media requests go to the same path; only alt=media tells them
    // apart.
    std::vector<testing::FakeRequest> out;
    for (auto& r : google_.requests("GET", "/drive/v3/files/" + id))
      if (r.param("alt") == "media") out.push_back(r);
    return out;
  }

  // What files.get answers for a file of `size` bytes.
  static FakeReply meta_reply(const std::string& id, std::uint64_t size) {
    // The size is quoted because the decoder takes it as text and refuses a JSON number. The
    // doubled braces are fmt's escape for single ones.
    return {200, fmt::format(R"({{"id":"{}","name":"f.bin","mimeType":"application/octet-stream","size":"{}"}})", id, size)};
  }

  // Members are destroyed from the last to the first, so the client goes before the runtime, and
  // the runtime before the server its coroutines talk to.
  FakeGoogle google_;
  EnvOverride env_;
  Runtime rt_{4};
  // Optional because it can be built only in SetUp, once the server has an address and a grant.
  std::optional<DriveClient> client_;
  testing::TempDir dir_{"quarn-drive-dl"};
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
};

TEST_F(DriveDownload, SizeAndParallelCountChooseOneRequestOrRangesWrittenInOrder) {
  struct Case {
    std::uint64_t size;
    std::uint32_t parallel;
    std::vector<std::string> ranges;  // empty texts: a request without Range
  };
  // Range ends are inclusive, so the first 16777216-byte part is 0-16777215. One byte more leaves
  // a second part of a single byte, 16777216-16777216, and 2 * 16 MiB + 5 = 33554437 bytes end at
  // 33554436. A file that fits one part, or a parallel count of 0 or 1, takes one request without
  // Range. The last case has more parts than its parallel count.
  const Case cases[] = {
      {0, 8, {""}},
      {MiB16, 8, {""}},
      {MiB16 + 1, 8, {"bytes=0-16777215", "bytes=16777216-16777216"}},
      {MiB16 + 1, 0, {""}},
      {MiB16 + 1, 1, {""}},
      {2 * MiB16 + 5, 2, {"bytes=0-16777215", "bytes=16777216-33554431", "bytes=33554432-33554436"}},
  };
  const auto folder = google_.add_folder("docs");
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} bytes, parallel {}", c.size, c.parallel));
    const std::string name = fmt::format("f{}-{}.bin", c.size, c.parallel);
    const auto content = content_of(c.size);
    const auto id = google_.add_file(name, folder, content);
    // Nothing here creates the "out" folder, so the first download has to make it.
    const auto local = std::filesystem::path(dir_.path()) / "out" / name;
    auto done = download("docs/" + name, local, c.parallel);
    ASSERT_TRUE(done) << done.error().message;
    std::vector<std::string> ranges;
    for (auto& r : media(id)) ranges.push_back(r.headers.count("range") ? r.headers.at("range") : "");
    // Parallel parts may arrive in any order. The sort is by text, which matches the numeric order
    // for these offsets but would put 100663296 before 16777216; a longer case must list its
    // ranges in text order.
    std::sort(ranges.begin(), ranges.end());
    EXPECT_EQ(ranges, c.ranges);
    // Comparing inside EXPECT_TRUE keeps megabytes of binary out of the failure output.
    EXPECT_TRUE(read_whole(local) == content);
    EXPECT_FALSE(std::filesystem::exists(local.string() + ".partial"));
    ASSERT_FALSE(progress_.empty());
    // Progress starts at zero with the total already known and ends at the total. For the empty
    // file both are (0, 0), so a single call would satisfy both checks.
    EXPECT_EQ(progress_.front(), std::make_pair(std::uint64_t(0), c.size));
    EXPECT_EQ(progress_.back(), std::make_pair(c.size, c.size));
    for (std::size_t i = 1; i < progress_.size(); ++i) EXPECT_LE(progress_[i - 1].first, progress_[i].first);
  }
}

TEST_F(DriveDownload, WhatIsNoFileIsRefusedBeforeAnythingLocalIsMade) {
  google_.add_file("Notes", "root", {}, true);
  google_.add_folder("Photos");
  struct Case {
    const char* remote;
    const char* message;
  };
  // A folder is reported like a missing file, because the download looks for a file at that path.
  const Case cases[] = {
      {"Notes",
       "this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google Drive itself"},
      {"Photos", "no such file in Drive: Photos"},
      {"missing/a.bin", "no such file in Drive: missing/a.bin"},
  };
  for (const auto& c : cases) {
    const auto local = std::filesystem::path(dir_.path()) / "never" / "x.bin";
    auto done = download(c.remote, local, 8);
    ASSERT_FALSE(done) << c.remote;
    EXPECT_EQ(done.error().message, c.message);
    // Checks the parent folder, not just the file: a refusal must come before any directory is
    // created.
    EXPECT_FALSE(std::filesystem::exists(local.parent_path())) << c.remote;
  }
}

TEST_F(DriveDownload, AFailedDownloadKeepsTheOldFileAndLeavesNoTemporary) {
  const auto big = content_of(MiB16 + 1);
  const auto small = content_of(10);
  // Brings the waits down to 300 ms, checked every 50 ms. The expected texts still say "2 minutes"
  // because the message is fixed and doesn't follow the limits.
  DriveDownloadLimits short_limits;
  short_limits.reply_wait = milliseconds(300);
  short_limits.chunk_wait = milliseconds(300);
  short_limits.stall = milliseconds(300);
  short_limits.tick = milliseconds(50);
  FakeReply silent;
  silent.silent = true;
  FakeReply stalls{200, small};
  stalls.stall_after = 3;
  struct Case {
    const char* what;
    bool big_file;
    std::uint32_t parallel;
    std::vector<FakeReply> media;  // scripted after files.get; none: ranges ignored
    std::string message;           // a prefix of the error text
  };
  const Case cases[] = {
      {"a range answered 200", true, 2, {}, "Drive ignored the byte range — retry with Parallel = 1"},
      {"a short range", true, 2, {{206, ""}}, "ranged download: got 0 bytes of the "},
      {"a body shorter than the size", false, 1, {{200, "short"}}, "download: got 5 bytes of 10"},
      {"no answer", false, 1, {silent}, "download stalled waiting for Drive's response"},
      {"a body that stops", false, 1, {stalls}, "download stalled (no bytes for 2 minutes)"},
      {"a range that never answers", true, 2, {silent}, "download stalled (no bytes for 2 minutes)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A file of its own for each case: a range request the last case gave up on may still reach
    // the server afterwards, and must not take a reply scripted for this one.
    const std::string remote = fmt::format("case{}.bin", n++);
    const auto id = google_.add_file(remote, "root", c.big_file ? big : small);
    // Set on each round, so the setting of the first case doesn't carry over into the scripted
    // ones.
    google_.set_ignore_ranges(c.media.empty());
    if (!c.media.empty()) {
      // Replies are used in order and both kinds of request share one path, so the metadata reply
      // must come first or the download would take the media reply for it.
      std::vector<FakeReply> script{meta_reply(id, c.big_file ? big.size() : small.size())};
      script.insert(script.end(), c.media.begin(), c.media.end());
      google_.script("GET", "/drive/v3/files/" + id, script);
    }
    const auto local = std::filesystem::path(dir_.path()) / "keep.bin";
    // The temporary stream closes at the end of this statement, so the old content is on disk
    // before the download starts.
    std::ofstream(local, std::ios::binary) << "the old file";
    auto done = download(remote, local, c.parallel, short_limits);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with(c.message)) << done.error().message;
    EXPECT_EQ(read_whole(local), "the old file");
    EXPECT_FALSE(std::filesystem::exists(local.string() + ".partial"));
  }
  google_.set_ignore_ranges(false);
  google_.release_stalls();
}

}  // namespace
}  // namespace quarn::s3
