// The speed-test page's Hardware tab: the rows a report gives (scale, ceilings, orders, the droop
// warning) in tables and on headless frames, and the run task with a real runtime and a 64 MiB run:
// the stages in order, the report the card builds, and the failures (a folder it cannot write, a
// disk without room, the window closed while the disk stage runs), none of which leave a test file.
#include <gtest/gtest.h>
#include <imgui.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "gui/app/frame_start.hpp"
#include "gui/format/format.hpp"
#include "gui/pages/frames.hpp"
#include "gui/pages/page_bodies.hpp"
#include "gui/pages/speedtest/hw_bench.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using testing::GuiFrames;

// Checks the hardware benchmark in three steps: row and scale arithmetic on hand-built reports,
// the view drawn from such reports, and runs of the actual task. BenchView draws the benchmark
// view alone in one ImGui window and takes a finished run's result at the start of each frame.
// BenchRuns adds a smaller file size and a stage callback through bench_seams, then clicks the
// start button and draws until bench_running is false. The callback runs off the drawing thread,
// so the stage list and the disk hook it uses are guarded by mu_.
BenchReport bench_report(double write, double read, double hash, double crypto) {
  BenchReport r;
  r.when_ms = 1'700'000'000'000;
  r.mib = 1024;
  r.disk.write_bps = write;
  r.disk.read_bps = read;
  // A tenth of the sequential rate: a read of 3e9 gives 3e8 here, which puts the random rows below
  // the sequential ones when sorted by speed.
  r.disk.rand_read_bps = read / 10;
  // This and 99.5 below have fractions so that the row text shows its rounding: 1234.4 becomes
  // 1234 and 99.5 becomes 100.
  r.disk.rand_read_iops = 1234.4;
  r.disk.rand_write_bps = write / 10;
  r.disk.rand_write_iops = 99.5;
  r.hash_bps = hash;
  r.crypto_bps = crypto;
  return r;
}

std::vector<std::string> labels(const std::vector<BenchRow>& rows) {
  std::vector<std::string> out;
  for (const BenchRow& r : rows) out.push_back(r.label);
  return out;
}

TEST(BenchRows, TheDroopWarningIsDecidedOnTheComputedDouble) {
  struct Case {
    double head, tail;
    std::optional<long> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The want is the loss in percent of the head rate: 1e9 to 650e6 is 35. Exactly 30 counts, but
  // 701e6 is a loss of 29.9 and gives nothing although it would round to 30, so the limit is
  // applied before rounding. A head that is zero, negative or not a number gives none, and neither
  // does a tail faster than the head.
  const Case cases[] = {{1e9, 650e6, 35}, {1e9, 690e6, 31},          {1e9, 701e6, std::nullopt},
                        {1e9, 700e6, 30}, {0, 100e6, std::nullopt},  {nan, 1e6, std::nullopt},
                        {-5, 1e6, std::nullopt}, {1e9, 2e9, std::nullopt}};
  for (const Case& c : cases) {
    DiskBench d;
    d.write_head_bps = c.head;
    d.write_tail_bps = c.tail;
    EXPECT_EQ(bench_droop_percent(d), c.want) << c.head << " " << c.tail;
  }
}

TEST(BenchRows, TheEightRowsTheirTextsAndOrders) {
  // Chosen to produce ties. Hash and cipher are equal at 5e9, the send ceiling equals the read
  // rate at 3e9 and the receive ceiling equals the write rate at 2e9; sorted by speed, each tied
  // pair keeps its default order.
  const BenchReport r = bench_report(2e9, 3e9, 5e9, 5e9);
  const std::vector<BenchRow> rows = bench_rows(r, 0);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(labels(rows), (std::vector<std::string>{"Disk (sequential) \u00b7 write", "Disk (sequential) \u00b7 read",
                                                    "Disk (random 64K) \u00b7 read", "Disk (random 64K) \u00b7 write",
                                                    "BLAKE3", "Wire crypto (AEAD)", "Send ceiling", "Receive ceiling"}));
  EXPECT_EQ(rows[2].value_text, format_rate(3e8) + " (1234 IOPS)");
  EXPECT_EQ(rows[3].value_text, format_rate(2e8) + " (100 IOPS)");
  EXPECT_EQ(rows[6].value, 3e9) << "send: the least of read, hash and cipher";
  EXPECT_EQ(rows[7].value, 2e9) << "receive: the least of write, hash and cipher";
  EXPECT_EQ(rows[6].value_text, "\u2248 " + format_rate(3e9));
  // Only the two ceilings are highlighted, and in the default order they are the last two rows.
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].highlight, i >= 6) << i;
  EXPECT_EQ(rows[4].tip,
            "BLAKE3 hashing pass in memory \u2014 every transferred byte is hashed on send and verified on receive.");

  // By speed: equal hashing and cipher rates keep BLAKE3 above the cipher.
  EXPECT_EQ(labels(bench_rows(r, 1)),
            (std::vector<std::string>{"BLAKE3", "Wire crypto (AEAD)", "Disk (sequential) \u00b7 read", "Send ceiling",
                                      "Disk (sequential) \u00b7 write", "Receive ceiling", "Disk (random 64K) \u00b7 read",
                                      "Disk (random 64K) \u00b7 write"}));
  // Order 2 is alphabetical by label, which puts each disk pair's read before its write and
  // Receive before Send.
  EXPECT_EQ(labels(bench_rows(r, 2)),
            (std::vector<std::string>{"BLAKE3", "Disk (random 64K) \u00b7 read", "Disk (random 64K) \u00b7 write",
                                      "Disk (sequential) \u00b7 read", "Disk (sequential) \u00b7 write",
                                      "Receive ceiling", "Send ceiling", "Wire crypto (AEAD)"}));
  EXPECT_EQ(labels(bench_rows(r, 7)), labels(rows)) << "an unknown order is the default";

  // The scale is the largest rate in the report. With all rates at zero it is 1, so that a bar's
  // share, value over scale, is 0 and not a division by zero.
  EXPECT_EQ(bench_scale(r), 5e9);
  EXPECT_EQ(bench_scale(bench_report(0, 0, 0, 0)), 1);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(bench_scale(bench_report(nan, 7, nan, 3)), 7) << "values that are not numbers are passed over";
  // Row 7 is the receive ceiling, the least of write, hash and cipher. The first two are not
  // numbers here, so the cipher's 3 is left.
  EXPECT_EQ(bench_rows(bench_report(nan, 7, nan, 3), 0)[7].value, 3);
  // Each channel, alpha included, is scaled by 0.45 and rounded: 10 gives 4.5 and so 5, 200 gives
  // 90, and 255 gives 114.75 and so 115.
  EXPECT_EQ(bench_highlight_colour({10, 200, 255, 255}), (Rgba{5, 90, 115, 115}));
}

class BenchView : public ::testing::Test {
 protected:
  // The default size lets the test framework construct the fixture without arguments, while a
  // derived fixture can pass a smaller display.
  explicit BenchView(ScreenSize size = {1280, 940}) : frames_(size) {}
  GuiApp& app() { return frames_.app(); }
  void frame() {
    frames_.run_frame_with([](GuiApp& a, Frame& f) {
      // Taken before anything is drawn, so the frame that receives a run's outcome already shows
      // it. Clearing the items next keeps the lookups from finding something the previous frame
      // drew.
      take_bench_result(a, f);
      a.items.clear();
      // Position and size apply to the next Begin, so they have to be set before it. The window
      // fills the display, which makes the display size given to the fixture the room the view
      // has.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
      ImGui::Begin("bench-view", nullptr, ImGuiWindowFlags_NoDecoration);
      draw_benchmark_view(a);
      ImGui::End();
    });
  }
  // The next frame() clears the records this pointer comes from, so look the item up again after
  // drawing.
  const KitItem* item(std::string_view key) { return app().items.find(key); }
  GuiFrames frames_;
};

TEST_F(BenchView, AllZeroGivesEmptyBarsAndTheViewShowsItsTexts) {
  frame();
  EXPECT_EQ(item("bench.bar.0"), nullptr) << "no report: no rows";
  EXPECT_TRUE(app().items.has_text(
      "Local only, no network. Writes a 1 GiB temp file to the download disk \u2014 a transfer runs at the slowest "
      "stage."));
  BenchReport zero = bench_report(0, 0, 0, 0);
  // Only the head and tail rates are set, while the row rates stay zero: the warning of 35% must
  // appear even when the bars are all empty.
  zero.disk.write_head_bps = 1e9;
  zero.disk.write_tail_bps = 650e6;
  app().last_bench = zero;
  app().bench_error = "boom";
  frame();
  for (int i = 0; i < 8; ++i) {
    const KitItem* fill = item("bench.fill." + std::to_string(i));
    // An empty bar still records its fill item, with width 0; it is not left out.
    ASSERT_NE(fill, nullptr) << i;
    EXPECT_EQ(fill->rect.width, 0) << i;
  }
  EXPECT_EQ(item("bench.fill.6")->label, "\u2248 " + format_rate(0));
  EXPECT_TRUE(app().items.has_text("boom"));
  EXPECT_TRUE(app().items.has_text(
      "Write rate sank 35% during the run \u2014 SLC cache exhaustion or thermal throttling"));
  // Half the scale fills half the bar.
  app().last_bench = bench_report(1e9, 2e9, 2e9, 2e9);
  frame();
  EXPECT_NEAR(item("bench.fill.0")->rect.width, item("bench.bar.0")->rect.width / 2, 0.5);
  EXPECT_EQ(item("bench.sort")->label, "Default order");
}

// The same view on a display of 200 by 300, small enough for the least sizes to take effect: the
// bar stops shrinking at 60 points, and the row list keeps a height of its own.
class NarrowBenchView : public BenchView {
 protected:
  NarrowBenchView() : BenchView({200, 300}) {}
};

TEST_F(NarrowBenchView, BarsKeepSixtyPointsAndTheRowsTheirArea) {
  app().last_bench = bench_report(1e9, 2e9, 2e9, 2e9);
  frame();
  ASSERT_NE(item("bench.bar.0"), nullptr);
  EXPECT_EQ(item("bench.bar.0")->rect.width, 60 * pt_scale());
  ASSERT_NE(item("bench.rows"), nullptr);
  EXPECT_GE(item("bench.rows")->rect.height, 126) << "eight rows still get their own area";
}

// --- Runs ---

class BenchRuns : public BenchView {
 protected:
  void SetUp() override {
    // Keeps the disk stage short. The size stated in the report and the free space asked for do
    // not follow this value, as the tests below show.
    app().bench_seams.mib = 64;
    app().bench_seams.on_stage = [this](std::string_view stage) {
      std::function<void()> hook;
      {
        // The lock covers only the list and the copy of the hook. The hook is called after it is
        // released because it may block for long, and stages() would otherwise wait on mu_ until
        // it returned.
        std::lock_guard lock(mu_);
        stages_.emplace_back(stage);
        hook = on_disk_;
      }
      if (stage == "disk" && hook) hook();
    };
    // With no receive folder set, a test that chooses no bench_dir falls back to the default
    // download folder.
    app().save_dir.clear();
  }
  // Returns a copy made under the lock, so a caller can compare it while a run may still add to
  // the list.
  std::vector<std::string> stages() {
    std::lock_guard lock(mu_);
    return stages_;
  }
  // Clicks Start test, then draws frames until the outcome is taken, checking that the button stays
  // disabled on every one of them.
  void run() {
    // The button must have been drawn before it can be clicked. The click is given this fixture's
    // frame() so that its own frames draw the benchmark view too.
    frame();
    ASSERT_TRUE(frames_.click("bench.run", [&] { frame(); }));
    ASSERT_TRUE(app().bench_running);
    bool grey = true;
    const bool ended = testing::frames_until_posted(
        app().repaint,
        [&] {
          frame();
          const KitItem* button = item("bench.run");
          // An enabled button counts against the run only while bench_running is still true: the
          // frame that takes the outcome clears the flag before drawing and may rightly show the
          // button enabled again.
          if (!button || (button->enabled && app().bench_running)) grey = false;
        },
        [&] { return !app().bench_running; }, std::chrono::seconds(300));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(grey) << "the start button was enabled during a run";
    frame();
  }
  // Names only the direct entries. The iterator throws when the folder does not exist, so the
  // check on Downloads also proves that the run created it.
  static std::vector<std::string> listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }

  quarn::testing::TempDir dir_{"quarn-hw-bench"};
  // The stage callback captures this and uses these members, which are destroyed before the base's
  // frames_; a run therefore has to be over before its test ends.
  std::mutex mu_;
  std::vector<std::string> stages_;
  std::function<void()> on_disk_;
};

TEST_F(BenchRuns, ARunGoesThroughTheStagesInTheDefaultFolder) {
  // No folder chosen and no receive folder: the default download folder of this (test) home.
  const quarn::testing::ScopedEnv home("HOME", dir_.path().c_str());
  // Removed as well, so that a value from the machine has no part in finding the home folder and
  // HOME decides.
  const quarn::testing::ScopedEnv profile("USERPROFILE", nullptr);
  EXPECT_EQ(hw_bench_folder(app()), (fs::path(dir_.path()) / "Downloads").string());
  run();
  EXPECT_EQ(stages(), (std::vector<std::string>{"disk", "hash", "crypto"}));
  EXPECT_FALSE(app().bench_error) << app().bench_error.value_or("");
  ASSERT_TRUE(app().last_bench);
  const BenchReport& r = *app().last_bench;
  // The report says 1024 although the run wrote 64 MiB.
  EXPECT_EQ(r.mib, 1024u);
  EXPECT_EQ(r.dir, (fs::path(dir_.path()) / "Downloads").string());
  EXPECT_FALSE(r.loopback_bps);
  EXPECT_TRUE(r.crypto_chacha_bps);
  EXPECT_GT(r.disk.write_bps, 0);
  EXPECT_GT(r.hash_bps, 0);
  EXPECT_GT(r.crypto_bps, 0);
  EXPECT_TRUE(listing(fs::path(dir_.path()) / "Downloads").empty()) << "the test file is gone";
  ASSERT_NE(item("bench.bar.7"), nullptr) << "the rows show the new report";
}

TEST_F(BenchRuns, AFolderItCannotWriteEndsTheRunAtTheDiskStage) {
  const fs::path locked = fs::path(dir_.path()) / "locked";
  fs::create_directories(locked);
  // Undoes the lock even when an ASSERT leaves the test early. It runs before the fixture's dir_
  // is destroyed, so the folder can be deleted again. The error code keeps the destructor from
  // throwing.
  struct Unmount {
    fs::path at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::permissions(at, fs::perms::owner_all, ec);
    }
  } unmount{locked};
  if (::geteuid() == 0) {
    // Root writes through permissions: a read-only bind mount of the folder instead.
    ASSERT_EQ(::mount(locked.c_str(), locked.c_str(), nullptr, MS_BIND, nullptr), 0);
    // Set between the two mounts, so a failure of the second still unmounts the first.
    unmount.mounted = true;
    // Linux ignores the read-only flag when a bind mount is first made, so it takes this remount
    // to apply it.
    ASSERT_EQ(::mount(nullptr, locked.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
  } else {
    // Read and execute stay, so listing(locked) can still open the folder, but no file can be
    // created in it.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
  }
  app().bench_dir = locked.string();
  // Four different values, so the comparison after the run would notice if the failed run had
  // replaced or altered the report.
  app().last_bench = bench_report(1, 2, 3, 4);
  run();
  EXPECT_EQ(stages(), (std::vector<std::string>{"disk"})) << "no hash or cipher stage after a failed disk stage";
  ASSERT_TRUE(app().bench_error);
  EXPECT_NE(app().bench_error->find(locked.string()), std::string::npos) << *app().bench_error;
  EXPECT_EQ(app().last_bench, bench_report(1, 2, 3, 4)) << "the shown report stays";
  EXPECT_TRUE(app().items.has_text(*app().bench_error));
  EXPECT_TRUE(listing(locked).empty());
}

TEST_F(BenchRuns, ADiskWithoutRoomForTheFileIsRefusedBeforeWriting) {
  const fs::path small = fs::path(dir_.path()) / "small";
  fs::create_directories(small);
  struct Unmount {
    fs::path at;
    bool mounted = false;
    ~Unmount() {
      if (mounted) ::umount2(at.c_str(), MNT_DETACH);
    }
  } unmount{small};
  // A real small disk where this process may mount one, else the free-space reading replaced.
  if (::geteuid() == 0 && ::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") == 0)
    unmount.mounted = true;
  else
    app().bench_seams.free_bytes = [](const fs::path&) { return std::optional<std::uint64_t>(1 << 20); };
  app().bench_dir = small.string();
  run();
  // The stage is announced before the space is checked, so a refused run still lists disk.
  EXPECT_EQ(stages(), (std::vector<std::string>{"disk"}));
  EXPECT_EQ(app().bench_error,
            "Not enough free space in " + small.string() + " \u2014 the hardware test needs 1.1 GiB.");
  // No report was there before, and a refused run must not leave an empty one.
  EXPECT_FALSE(app().last_bench);
  EXPECT_TRUE(listing(small).empty());
  // Just enough room passes the check.
  EXPECT_EQ(hw_bench_space_problem(small, {.free_bytes = [](const fs::path&) {
                                             // Free space equal to BENCH_FREE_BYTES is accepted:
                                             // the limit itself counts as enough.
                                             return std::optional<std::uint64_t>(BENCH_FREE_BYTES);
                                           }}),
            std::nullopt);
}

TEST_F(BenchRuns, ClosingTheWindowDuringTheDiskStageLeavesNoTestFile) {
  app().bench_dir = dir_.path();
  // The disk stage waits at its start until the window has given its exit notice.
  std::promise<void> at_disk, closed;
  // Shared because the hook is kept in a std::function, which needs something copyable, and a
  // plain future can only be moved.
  std::shared_future<void> closed_future = closed.get_future().share();
  {
    std::lock_guard lock(mu_);
    on_disk_ = [&at_disk, closed_future] {
      // A promise can be set once, so this hook serves a single run.
      at_disk.set_value();
      closed_future.wait();
    };
  }
  frame();
  // run() would not do here, as it draws until the run has ended, and the exit notice has to come
  // in the middle.
  ASSERT_TRUE(frames_.click("bench.run", [&] { frame(); }));
  ASSERT_EQ(at_disk.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // Given while the disk stage is held in the hook, and only then is the stage released, so the
  // stage carries on with the notice already in place.
  exit_notice(app());
  closed.set_value();
  // Frames are still drawn after the notice because it is frame() that takes the outcome and so
  // lets bench_running become false.
  ASSERT_TRUE(testing::frames_until_posted(app().repaint, [&] { frame(); }, [&] { return !app().bench_running; },
                                           std::chrono::seconds(120)));
  EXPECT_EQ(app().bench_error, "cancelled");
  EXPECT_EQ(stages(), (std::vector<std::string>{"disk"}));
  EXPECT_TRUE(listing(dir_.path()).empty());
}

}  // namespace
}  // namespace quarn::gui
