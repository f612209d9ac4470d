// A cloud transfer's report: the counts its Progress events carry across the files of a folder,
// the board it keeps, and the events the reported operations give against the hub program itself
// (a folder up, a file down, a folder as zip).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "cloud/tests/signed_in_hub.hpp"
#include "cloud/transfer_report.hpp"
#include "core/jobs/job_events.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::cloud {
namespace {

namespace fs = std::filesystem;

// Every event as the listener heard it, with the files done the board held at that moment.
struct Heard {
  // Guards both lists. names() and counts() take it themselves and it is not recursive, so a test
  // that holds it to read `events` directly must not call them.
  std::mutex mutex;
  std::vector<jobs::JobEvent> events;
  // Grows in step with `events`: the value at an index belongs to the event at the same index.
  std::vector<std::uint32_t> files_done;

  // The listener captures `this`, so the Heard must outlive every use of the report it hands out.
  std::shared_ptr<TransferReport> report() {
    return std::make_shared<TransferReport>([this](const jobs::JobEvent& e, const jobs::JobBoard& board) {
      std::lock_guard lock(mutex);
      events.push_back(e);
      files_done.push_back(board.snapshot().files_done);
    });
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const jobs::JobEvent& e : events) {
      if (std::holds_alternative<jobs::Progress>(e)) {
        // A run of progress events becomes one name, because how many there are depends on how the
        // transfer is cut up. Other events are all kept, so a repeated one would show.
        if (out.empty() || out.back() != "progress") out.push_back("progress");
        continue;
      }
      out.emplace_back(jobs::event_name(e));
    }
    return out;
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> counts() {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const jobs::JobEvent& e : events)
      if (const auto* p = std::get_if<jobs::Progress>(&e)) out.emplace_back(p->done_bytes, p->total_bytes);
    return out;
  }
};

TEST(TransferReport, CountsRunOnAcrossTheFilesOfAFolderAndTheBoardFollows) {
  Heard heard;
  auto report = heard.report();
  // The announced total stands in every progress event, whatever size the single file names. Bytes
  // of finished files are added to the done count: once "a" is done with 10, 5 of 20 in "b" is
  // reported as 15 of 30.
  report->set_total(30);
  report->file_started("a");
  report->progress(4, 10);
  report->progress(10, 10);
  report->file_done("a", "/x/a", 10);
  report->file_started("b");
  (*report->download_callback())(5, 20);
  (*report->upload_callback())(20, 20);
  report->file_done("b", {});  // the bytes its progress reported
  // Nothing of a further file has moved yet, so this shows the sum carried over: 10 + 20 = 30.
  report->progress(0, 0);
  EXPECT_EQ(heard.counts(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{
                                {4, 30}, {10, 30}, {15, 30}, {30, 30}, {30, 30}}));
  EXPECT_EQ(heard.names(), (std::vector<std::string>{"file-started", "progress", "file-done", "file-started",
                                                     "progress", "file-done", "progress"}));

  // Finishing files does not end the job: the board stays at Running until finish() is called.
  jobs::JobSnapshot now = report->snapshot();
  EXPECT_EQ(now.state, jobs::JobState::Running);
  EXPECT_EQ(now.files_done, 2u);
  EXPECT_EQ(now.done_bytes, 30u);
  EXPECT_EQ(now.file, "b");
  report->finish(fail(ErrorKind::Io, "write b: disk full"));
  now = report->snapshot();
  EXPECT_EQ(now.state, jobs::JobState::Failed);
  ASSERT_TRUE(now.error);
  EXPECT_EQ(now.error->message, "write b: disk full");
  EXPECT_EQ(heard.files_done.back(), 2u);
}

TEST(TransferReport, WithoutAWholeTotalEachFileNamesItsOwnAndUnknownStaysZero) {
  Heard heard;
  auto report = heard.report();
  report->progress(3, 0);  // a zip before the hub's total is read
  report->progress(3, 9);
  // With no byte count given, the file counts as the 9 bytes its last progress named as its size,
  // not the 3 done so far. The next file's 1 of 4 is therefore reported as 9 + 1 of 9 + 4, or 10
  // of 13.
  report->file_done("z", {});
  report->progress(1, 4);  // after 9 bytes of the file before
  EXPECT_EQ(heard.counts(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{3, 0}, {3, 9}, {10, 13}}));
  const jobs::JobEvent& last = heard.events.back();
  ASSERT_TRUE(std::holds_alternative<jobs::Progress>(last));
  // The calls follow each other at once, so no particular speed can be expected, only one that is
  // not negative.
  EXPECT_GE(std::get<jobs::Progress>(last).bytes_per_sec, 0.0);
  report->finish({});
  EXPECT_EQ(report->snapshot().state, jobs::JobState::Succeeded);
}

class TransferReportAtHub : public test::CloudHubTest {};

TEST_F(TransferReportAtHub, AFolderUpAFileDownAndAZipReportTheirFilesAndBytes) {
  test::SignedInHub hub(url());
  ASSERT_TRUE(hub.port) << hub.err;
  quarn::testing::TempDir local("quarn-cloud-report");
  quarn::testing::ScopedEnv config("QUARN_CONFIG_ROOT", local.path() + "/config");
  const CloudClient client = hub.client();
  const fs::path tree = fs::path(local.path()) / "Photos";
  fs::create_directories(tree / "2024");
  // 3 MiB and 4 bytes, so the folder's total is 3145732 bytes.
  const std::string big = test::pattern(3 << 20), small = "tiny";
  std::ofstream(tree / "2024" / "x.jpg", std::ios::binary).write(big.data(), static_cast<std::streamsize>(big.size()));
  std::ofstream(tree / "note.txt", std::ios::binary) << small;

  Heard up;
  auto sent = run(upload_folder_reported(up.report(), tree.string(), "docs/Photos", client));
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(*sent, 2u);
  // Both files give the same three names, so the check holds in whatever order the folder is
  // walked. The closing progress comes from the folder upload, after its last file.
  EXPECT_EQ(up.names(),
            (std::vector<std::string>{"file-started", "progress", "file-done", "file-started", "progress", "file-done",
                                      "progress"}));
  const std::uint64_t total = big.size() + small.size();
  EXPECT_EQ(up.counts().back(), std::make_pair(total, total));
  // The total is the whole folder's from the very first event, so it must be known before any
  // file's bytes are reported.
  for (const auto& [done, whole] : up.counts()) EXPECT_EQ(whole, total);
  EXPECT_EQ(up.files_done.back(), 2u);

  Heard down;
  // The "out" folder does not exist yet; the download has to create it.
  const fs::path dest = fs::path(local.path()) / "out" / "x.jpg";
  auto fetched = run(download_file_reported(down.report(), "docs/Photos/2024/x.jpg", dest, client));
  ASSERT_TRUE(fetched) << fetched.error().display();
  EXPECT_EQ(down.counts().back(), (std::pair<std::uint64_t, std::uint64_t>{big.size(), big.size()}));
  {
    std::lock_guard lock(down.mutex);
    // A single download ends with its FileDone, with no progress after it, and the event names the
    // local path, not the hub's.
    const auto* done = std::get_if<jobs::FileDone>(&down.events.back());
    ASSERT_TRUE(done);
    EXPECT_EQ(done->path, dest.string());
    EXPECT_EQ(done->bytes, big.size());
  }

  Heard zip;
  auto zipped = run(download_zip_reported(zip.report(), "docs/Photos", fs::path(local.path()) / "Photos.zip", client));
  ASSERT_TRUE(zipped) << zipped.error().display();
  // The size of the zip is not known beforehand, so the returned count is checked against the file
  // on disk and then against the last progress.
  EXPECT_EQ(fs::file_size(fs::path(local.path()) / "Photos.zip"), *zipped);
  EXPECT_EQ(zip.counts().back(), std::make_pair(*zipped, *zipped));
  EXPECT_EQ(zip.names(), (std::vector<std::string>{"file-started", "progress", "file-done"}));

  // A failure reports no file done and leaves the caller to finish.
  Heard missing;
  auto report = missing.report();
  auto gone = run(download_file_reported(report, "docs/none.bin", fs::path(local.path()) / "none.bin", client));
  ASSERT_FALSE(gone);
  EXPECT_EQ(missing.names(), std::vector<std::string>{"file-started"});
  // finish() takes the plain error held inside the cloud error, and only this call turns the board
  // to Failed.
  report->finish(std::unexpected(gone.error().error()));
  EXPECT_EQ(report->snapshot().state, jobs::JobState::Failed);
}

}  // namespace
}  // namespace quarn::cloud
