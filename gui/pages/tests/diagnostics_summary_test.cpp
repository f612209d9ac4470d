// The Security section's diagnostics line: its text for each count, the count itself taken off the
// frame at most every three seconds of the app clock, and the line drawn from the real ledger files
// of a signed-in account with its profile key.
#include <gtest/gtest.h>

#include <GLFW/glfw3.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <algorithm>
#include <string>

#include "agent/ledger/tests/ledger_fixture.hpp"
#include "core/sealed.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/diagnostics_summary.hpp"
#include "gui/pages/settings_page.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;

TEST(DiagnosticsSummary, TheLineNamesTheRecordsTheSizeAndTheFirstDay) {
  set_language("en");
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'798'761'600));  // 2027-01-01
  const struct {
    DiagStats stats;
    std::string line;
  } cases[] = {
      {{.records = 3, .bytes = 0, .since = std::nullopt}, "3 record(s) \u00b7 " + format_bytes(0) + " \u00b7 since 2027-01-01"},
      {{.records = 1, .bytes = 2048, .since = 0}, "1 record(s) \u00b7 " + format_bytes(2048) + " \u00b7 since 1970-01-01"},
      {{.records = 12, .bytes = 5, .since = 951'825'600}, "12 record(s) \u00b7 " + format_bytes(5) + " \u00b7 since 2000-02-29"},
  };
  for (const auto& c : cases) EXPECT_EQ(diagnostics_summary_line(c.stats, now), c.line);
}

TEST(DiagnosticsSummary, TheLedgerIsCountedOffTheFrameAtMostEveryThreeSeconds) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  RepaintRecorder repaints(app.repaint);
  auto counts = std::make_shared<std::atomic<int>>(0);
  auto count = [counts] {
    LedgerStatus s;
    s.rows = static_cast<std::uint32_t>(++*counts);
    s.pending = 1;
    s.total_bytes = 100;
    s.oldest = 86400;
    return s;
  };
  // Until a count arrives, frame after frame.
  auto settle = [&] {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (app.diag_counting && std::chrono::steady_clock::now() < until) {
      const std::uint64_t seen = repaints.posts();
      refresh_diagnostics_summary(app, count);
      if (app.diag_counting) repaints.wait_for_post_after(seen, 1s);
    }
    refresh_diagnostics_summary(app, count);
  };
  EXPECT_FALSE(app.diag_stats);
  refresh_diagnostics_summary(app, count);
  settle();
  ASSERT_TRUE(app.diag_stats);
  EXPECT_EQ(app.diag_stats->records, 2u);  // one row read, one waiting
  EXPECT_EQ(app.diag_stats->bytes, 100u);
  EXPECT_EQ(app.diag_stats->since, 86400u);
  EXPECT_EQ(counts->load(), 1);

  frames.clock().advance(2999ms);
  for (int i = 0; i < 5; ++i) refresh_diagnostics_summary(app, count);
  EXPECT_FALSE(app.diag_counting);
  EXPECT_EQ(counts->load(), 1);
  frames.clock().advance(1ms);
  refresh_diagnostics_summary(app, count);
  EXPECT_TRUE(app.diag_counting);
  settle();
  EXPECT_EQ(counts->load(), 2);
  EXPECT_EQ(app.diag_stats->records, 3u);
}

namespace fs = std::filesystem;

// The Security section over the test's own configuration root, its ledger state reset.
class DiagnosticsLedger : public test::LedgerTest {
 protected:
  void SetUp() override {
    test::LedgerTest::SetUp();
    set_language("en");
    frames.emplace();
    frames->app().security_level = SecurityProfile::Standard;
    open_view(frames->app(), &GuiApp::show_settings);
    frames->app().settings_section = SECTION_SECURITY;
    frames->settle();
  }
  void TearDown() override {
    frames.reset();
    test::LedgerTest::TearDown();
  }

  // Three seconds on, so the next frame counts the ledger again; frames until that count is shown.
  void recount() {
    GuiApp& app = frames->app();
    frames->clock().advance(3s);
    frames->run_frame();
    ASSERT_TRUE(app.diag_counting);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (app.diag_counting && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      frames->run_frame(1ms);
    }
    ASSERT_FALSE(app.diag_counting);
  }
  bool shows(const std::string& text) { return frames->app().items.has_text(text); }

  // A sealed segment of `rows` rows, as the ledger writer seals them.
  fs::path segment(const std::string& name, int rows) {
    fs::create_directories(diag_dir());
    std::vector<Row> list;
    for (int i = 0; i < rows; ++i) list.push_back(connect_row(static_cast<std::uint64_t>(i)));
    const fs::path p = diag_dir() / name;
    EXPECT_TRUE(write_sealed_file(p, encode_segment(list)));
    return p;
  }
  static std::string line(std::uint64_t n, std::uint64_t bytes, const std::string& date) {
    return std::to_string(n) + " record(s) \u00b7 " + format_bytes(static_cast<std::int64_t>(bytes)) + " \u00b7 since " +
           date;
  }
  std::string today() {
    const std::time_t t = std::chrono::system_clock::to_time_t(frames->clock().wall);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char out[16];
    std::strftime(out, sizeof out, "%Y-%m-%d", &tm);
    return out;
  }

  std::optional<GuiFrames> frames;
};

TEST_F(DiagnosticsLedger, NothingRecordedRowsWaitingAndTheFilesCounted) {
  // Nothing yet: no folder, no rows waiting.
  sign_in();
  recount();
  EXPECT_TRUE(shows("Nothing recorded yet."));
  EXPECT_FALSE(frames->app().items.find("settings.diagnostics_clear")->enabled);

  // Rows waiting and no file: the day is today's.
  push_row(connect_row(1));
  push_row(connect_row(2));
  recount();
  EXPECT_TRUE(shows(line(2, 0, today()))) << today();
  EXPECT_TRUE(frames->app().items.find("settings.diagnostics_clear")->enabled);

  // Those rows written by the ledger writer, beside names that are no ledger file (their size
  // counts neither), one with a sequence number, and a corrupted one of creation time 0.
  flush_ledger();
  ASSERT_EQ(pending_rows().size(), 0u);
  segment("ledger-abc.qrp", 4);
  test::write_bytes(diag_dir() / "ledger-5.txt", "not a ledger file");
  const fs::path numbered = segment("ledger-86400-1.qrp", 3);
  const fs::path corrupted = diag_dir() / "ledger-0.qrp";
  test::write_bytes(corrupted, std::string(200, 'x'));
  std::uint64_t bytes = 0;
  for (const auto& e : fs::directory_iterator(diag_dir())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("ledger-") && name.ends_with(".qrp") && name != "ledger-abc.qrp") bytes += e.file_size();
  }
  recount();
  EXPECT_TRUE(shows(line(5, bytes, "1970-01-01")));

  // The corrupted file is read again at the next count; once gone, the earliest day is the next file's.
  segment("ledger-0.qrp", 1);
  bytes = bytes - 200 + fs::file_size(corrupted);
  recount();
  EXPECT_TRUE(shows(line(6, bytes, "1970-01-01")));
  bytes -= fs::file_size(corrupted);
  fs::remove(corrupted);
  recount();
  EXPECT_TRUE(shows(line(5, bytes, "1970-01-02")));

  // The steady state reads no file: one rewritten with the same size keeps its count.
  test::write_bytes(numbered, std::string(fs::file_size(numbered), 'x'));
  recount();
  EXPECT_TRUE(shows(line(5, bytes, "1970-01-02")));
}

// The clear confirmation: Escape and Cancel delete nothing; Clear drops the rows still waiting and
// deletes the ledger files of the folder, leaving every other file, and says so.
TEST_F(DiagnosticsLedger, ClearDeletesTheLedgerAndKeepsForeignFiles) {
  GuiApp& app = frames->app();
  const auto noticed = [&](const std::string& text) {
    return std::count(app.notices.begin(), app.notices.end(), text);
  };
  sign_in();
  const fs::path ledger = segment("ledger-86400-1.qrp", 3);
  const fs::path temp = diag_dir() / "ledger-86400-2.qrp.qrtmp";
  test::write_bytes(temp, "half written");
  const fs::path foreign = diag_dir() / "notes.txt";
  test::write_bytes(foreign, "mine");
  push_row(connect_row(1));
  for (const int answer : {0, 1, 2}) {  // Escape, Cancel, Clear
    SCOPED_TRACE(answer);
    app.notices.clear();
    recount();  // no count of the section's own lands while the dialog shows
    app.diag_stats = DiagStats{.records = 4, .bytes = 10, .since = 0};
    app.clear_diag_dialog_open = true;
    frames->settle();
    ASSERT_TRUE(shows("This permanently deletes the 4 diagnostic record(s) (" + format_bytes(10) +
                      ") kept on this device. Nothing was ever sent anywhere, so nothing else is affected."));
    EXPECT_TRUE(app.clear_diag_dialog_open);
    if (answer == 0) {
      frames->press(GLFW_KEY_ESCAPE);
      frames->run_frame();
    } else {
      ASSERT_TRUE(frames->click(answer == 1 ? "common.cancel" : "settings.diagnostics_clear"));
    }
    EXPECT_FALSE(app.clear_diag_dialog_open);
    const bool cleared = answer == 2;
    EXPECT_EQ(fs::exists(ledger), !cleared);
    EXPECT_EQ(fs::exists(temp), !cleared);
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_EQ(pending_rows().size(), cleared ? 0u : 1u);
    EXPECT_EQ(noticed("Local diagnostics cleared."), cleared ? 1 : 0);
    EXPECT_EQ(app.diag_stats.has_value(), !cleared);
  }
  // The rows the ledger writes next are only those recorded after the clear.
  push_row(connect_row(9));
  flush_ledger();
  std::size_t segments = 0;
  for (const auto& e : fs::directory_iterator(diag_dir())) segments += e.path().filename().string() != "notes.txt";
  EXPECT_EQ(segments, 1u);
}

TEST_F(DiagnosticsLedger, ClearWhileSignedOutSucceeds) {
  GuiApp& app = frames->app();
  push_row(connect_row(1));
  recount();  // the section's own count settled: the row waiting, no file
  ASSERT_TRUE(app.diag_stats);
  app.notices.clear();
  app.clear_diag_dialog_open = true;
  frames->settle();
  ASSERT_TRUE(shows("This permanently deletes the 1 diagnostic record(s) (" + format_bytes(0) +
                    ") kept on this device. Nothing was ever sent anywhere, so nothing else is affected."));
  ASSERT_TRUE(frames->click("settings.diagnostics_clear"));
  EXPECT_FALSE(app.clear_diag_dialog_open);
  EXPECT_EQ(app.notices, std::vector<std::string>{"Local diagnostics cleared."});
  EXPECT_EQ(pending_rows().size(), 0u);
}

}  // namespace
}  // namespace quarn::gui
