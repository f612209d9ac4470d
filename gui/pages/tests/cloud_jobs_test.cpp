// The cloud page's job, clipboard, picker and speed-test rules that need no hub: the copy names,
// the outcome texts and clipboard pruning, the picker's chain and refusals, and the speed test's
// age texts, full scale and phase line.

#include <array>
#include <cmath>
#include <functional>
#include <variant>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/cloud/cloud_entries.hpp"
#include "gui/pages/cloud/cloud_jobs.hpp"
#include "gui/pages/cloud/cloud_picker.hpp"
#include "gui/pages/cloud/cloud_speedtest.hpp"
#include "gui/pages/cloud/cloud_tab.hpp"
#include "gui/widgets/icons.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui::cloud_jobs_test {
namespace {

// The name is cut at its last dot and the suffix goes in between, so "backup.tar.gz" gives
// "backup.tar (copy).gz". Folders, names without a dot and names whose only dot comes first are
// not cut, and the suffix goes at the end. A trailing dot still counts as a cut with nothing after
// it. Attempts 0 and 1 both give the plain suffix; numbers start at 2.
TEST(CopyItemName, TheSuffixGoesBeforeAFilesLastDot) {
  set_language("en");
  struct Case {
    const char* name;
    bool is_dir;
    std::uint64_t attempt;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"report.pdf", false, 1, "report (copy).pdf"},
           {"report.pdf", false, 0, "report (copy).pdf"},
           {"report.pdf", false, 2, "report (copy 2).pdf"},
           {"report.pdf", false, 100, "report (copy 100).pdf"},
           {"backup.tar.gz", false, 1, "backup.tar (copy).gz"},
           {".profile", false, 1, ".profile (copy)"},
           {"README", false, 1, "README (copy)"},
           {"photos.2024", true, 1, "photos.2024 (copy)"},
           {"photos.2024", true, 3, "photos.2024 (copy 3)"},
           {"notes.", false, 1, "notes (copy)."},
       })
    EXPECT_EQ(copy_item_name(c.name, c.is_dir, c.attempt), c.want) << c.name << " " << c.attempt;
  // Only the suffix word follows the language; its place and its number stay the same.
  set_language("de");
  EXPECT_EQ(copy_item_name("report.pdf", false, 2), "report (Kopie 2).pdf");
  // The language is set for the whole program, not for one object, so it is put back for whatever
  // runs next.
  set_language("en");
}

// The choice between the quoted name and the count rests on total, not on the length of items.
TEST(MoveJobLabel, OneItemByNameElseTheFirstTotal) {
  set_language("en");
  MoveJob job;
  job.items = {{"a/x.txt", "x.txt", false}};
  job.total = 1;
  job.is_move = true;
  EXPECT_EQ(move_job_label(job), "Moving \u201cx.txt\u201d\u2026");
  job.is_move = false;
  EXPECT_EQ(move_job_label(job), "Copying \u201cx.txt\u201d\u2026");
  // A resumed job with one item left still counts its first total.
  job.total = 5;
  EXPECT_EQ(move_job_label(job), "Copying 5 items\u2026");
}

TEST(SelectedItemRefs, RowsInTheGivenOrderPastTheEndLeftOut) {
  const std::vector<records::Entry> entries{{"a", 0, true, {}}, {"b.txt", 3, false, {}}};
  // The prefix is joined to the name as it stands, so it has to bring its own slash. Row 1 gives
  // "docs/b.txt", row 5 is past the two entries and is dropped, and row 0 gives "docs/a". The
  // result keeps the order of the row list, not that of the listing.
  const auto items = selected_item_refs(entries, "docs/", RowList{1, 5, 0});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (ItemRef{"docs/b.txt", "b.txt", false}));
  EXPECT_EQ(items[1], (ItemRef{"docs/a", "a", true}));
}

// Outcomes applied in frames of their own (the reload they ask for needs the runtime).
class JobOutcomes : public ::testing::Test {
 protected:
  // The url points at the local machine, so a reload set off by an outcome does not go to a real
  // hub.
  void SetUp() override {
    set_language("en");
    app().signal_url = "ws://127.0.0.1:9/ws";
  }
  GuiApp& app() { return frames_.app(); }
  // The tab lives inside the app that app() returns, so functions given both work on one shared
  // state.
  CloudTab& tab() { return frames_.app().cloud; }
  // googletest builds a new fixture for each test, so tests start from a fresh app; cases looped
  // inside one test share it.
  testing::GuiFrames frames_;
};

// A completed move takes the listed paths off the clipboard: with "b" moved, "a" and "c" stay and
// are still marked as cut. A copy leaves the clipboard whole. In the cases whose last flag is true
// the clipboard ends empty whatever the paths say: "stopped" lists "a" and "b", yet "c" goes too.
// A failure drops just the paths that did move.
TEST_F(JobOutcomes, TextsAndTheClipboard) {
  struct Case {
    const char* what;
    MoveJobOutcome outcome;
    bool cut_before;
    // An empty optional means the text has to be absent afterwards, not that it goes unchecked.
    std::optional<std::string> notice, error;
    std::vector<std::string> left;
    // The cut mark must not outlive the items: when the last path is pruned it turns false, and
    // while one is left it keeps its value.
    bool cut_after;
  };
  const std::vector<ItemRef> clip{{"a", "a", false}, {"b", "b", false}, {"c", "c", false}};
  // The figures in a failure text come from the outcome, not from the clipboard: "3 of 4" appears
  // although the clipboard held three items.
  const std::vector<Case> cases{
      {"moved, skipped not counted", MoveJobCompleted{3, 3, 1, {"b"}, true, false, false}, true, "Moved 1 item(s)",
       std::nullopt, {"a", "c"}, true},
      {"copied", MoveJobCompleted{3, 3, 3, {}, false, false, false}, false, "Copied 3 item(s)", std::nullopt,
       {"a", "b", "c"}, false},
      {"nothing", MoveJobCompleted{3, 3, 0, {}, true, false, true}, true, "Nothing to paste here.", std::nullopt, {},
       false},
      {"stopped", MoveJobCompleted{2, 5, 2, {"a", "b"}, true, true, true}, true, "Stopped after 2 of 5 item(s)",
       std::nullopt, {}, false},
      {"failed after two moves", MoveJobFailed{2, 3, "404: gone", {"a", "b"}}, true, std::nullopt,
       "404: gone \u2014 2 of 3 item(s) done", {"c"}, true},
      {"failed, the last ones moved", MoveJobFailed{3, 4, "x", {"a", "b", "c"}}, true, std::nullopt,
       "x \u2014 3 of 4 item(s) done", {}, false},
      {"failed, none moved", MoveJobFailed{0, 3, "x", {}}, true, std::nullopt, "x \u2014 0 of 3 item(s) done",
       {"a", "b", "c"}, true},
  };
  for (const Case& c : cases) {
    // The tab is shared by all cases, so everything an outcome may change is set again first.
    tab().clipboard = clip;
    tab().clipboard_cut = c.cut_before;
    tab().notice.reset();
    // A leftover error is planted so that a successful outcome has to clear it and a failed one
    // has to replace it.
    tab().error = "old";
    apply_move_job_outcome(tab(), app(), c.outcome);
    EXPECT_EQ(tab().notice, c.notice) << c.what;
    EXPECT_EQ(tab().error, c.error) << c.what;
    std::vector<std::string> left;
    for (const ItemRef& i : tab().clipboard) left.push_back(i.path);
    EXPECT_EQ(left, c.left) << c.what;
    EXPECT_EQ(tab().clipboard_cut, c.cut_after) << c.what;
  }
}

TEST_F(JobOutcomes, APausedJobOpensTheQuestionAndEmptyJobsStartNothing) {
  MoveJob job;
  job.items = {{"x", "x", false}};
  job.total = 1;
  job.conflict_target = "d/x";
  // The latch starts out set, so the check below proves that the paused outcome released it.
  tab().modal_latch = true;
  apply_move_job_outcome(tab(), app(), MoveJobPaused{job});
  ASSERT_TRUE(tab().move_job);
  EXPECT_EQ(tab().move_job->conflict_target, "d/x");
  EXPECT_FALSE(tab().modal_latch);
  // A job without items must leave no trace: no transfer is added and no transfer id is used up.
  start_move_job(tab(), app(), MoveJob{});
  EXPECT_TRUE(tab().transfers.empty());
  EXPECT_EQ(tab().next_transfer_id, 0u);
  // Nothing in this test fills the listing, so row 3 resolves to no item.
  apply_cloud_action(tab(), app(), act::MoveTo{RowList{3}});
  EXPECT_FALSE(tab().picker) << "no rows, no picker";
}

// --- Picker ---

TEST(PickerChain, TheRootThenEachFolderDown) {
  // The root is the empty path and heads every chain, so even the root's own chain has one
  // element.
  EXPECT_EQ(picker_chain(""), std::vector<std::string>{""});
  EXPECT_EQ(picker_chain("a/b/c"), (std::vector<std::string>{"", "a", "a/b", "a/b/c"}));
  // Doubled and trailing slashes add no empty steps, so the paths in the chain are rebuilt from
  // the parts rather than cut out of the input.
  EXPECT_EQ(picker_chain("a//b/"), (std::vector<std::string>{"", "a", "a/b"}));
}

// A folder is refused as a target for itself and for anything below it, for copies as well as
// moves. The "already there" refusal is for moves only: copying "a/f.txt" into "a" is allowed.
TEST(PickerRefusal, IntoItselfOrAlreadyThere) {
  set_language("en");
  const std::string into = "A folder cannot be moved into itself.";
  const std::string same = "Already in this folder.";
  struct Case {
    std::vector<ItemRef> items;
    const char* folder;
    bool is_move;
    bool busy;
    std::optional<std::string> want;
  };
  // This folder also guards the name boundary: "a/bc" starts with the text "a/b" but is a sibling,
  // so the check has to compare up to a slash.
  const ItemRef ab{"a/b", "b", true};
  const ItemRef file{"a/f.txt", "f.txt", false};
  for (const Case& c : std::vector<Case>{
           {{ab}, "a/b", true, false, into},
           {{ab}, "a/b/c", true, false, into},
           {{ab}, "a/b/c/d", false, false, into},
           {{ab}, "a/bc", true, false, std::nullopt},
           {{file}, "a", true, false, same},
           {{file}, "a", false, false, std::nullopt},
           {{file, ab}, "a", true, false, same},
           {{file}, "a", true, true, std::nullopt},  // while a folder is made: no reason line
       })
    EXPECT_EQ(picker_refusal(PickerState{c.items, c.folder, {}, {}, {}, {}, c.is_move, c.busy}), c.want)
        << c.folder << " move " << c.is_move;
}

// --- Speed test ---

TEST(SpeedtestAge, HoursAndDaysTruncated) {
  set_language("en");
  constexpr std::int64_t at = 1'700'000'000;
  // The clock is unsigned while the record's time is signed, so a plain subtraction could wrap
  // when the record is newer than the clock.
  const auto now = static_cast<std::uint64_t>(at);
  struct Case {
    std::int64_t at;
    std::uint64_t now;
    const char* want;
  };
  // Ages are cut down, never rounded up: 2 h 59 min reads "2 h ago", and 47 h divided by 24 gives
  // 1 day. A record ten seconds ahead of the clock counts as new. Zero and the smallest 64-bit
  // value have no usable age and read "earlier"; the latter would overflow if it were simply
  // subtracted.
  for (const Case& c : std::vector<Case>{
           {at, now + 59 * 60, "just now"},
           {at, now + 2 * 3600 + 59 * 60, "2 h ago"},
           {at, now + 23 * 3600 + 59 * 60, "23 h ago"},
           {at, now + 47 * 3600, "1 days ago"},
           {at, now - 10, "just now"},  // the clock before the record
           {0, now, "earlier"},
           {std::numeric_limits<std::int64_t>::min(), now, "earlier"},
       })
    EXPECT_EQ(speedtest_age_text(c.at, c.now), c.want) << c.at << " " << c.now;
}

TEST(SpeedtestLine, RecordFilledInOrder) {
  set_language("en");
  // The rate unit is program-wide like the language, so the test sets it first and puts it back at
  // the end.
  set_rate_in_bytes(true);
  quarn::cloud::SpeedtestRecord r;
  r.single_up_bps = 1'000'000;
  r.parallel_up_bps = 4'000'000;
  // A stream count of zero is shown as 1, as the second "1×" in the expected line proves.
  r.parallel = 0;
  r.at = 1'700'000'000;
  const std::string line = stored_speedtest_text(r, 1'700'000'000 + 7'200);
  // With no protocol set the line says HTTPS, and with no QUIC rate it says so in words. The age
  // comes from 7,200 s, which is 2 h. The expected rates go through format_rate, so this test does
  // not fix how numbers are written.
  EXPECT_EQ(line, "Measured 2 h ago over HTTPS: 1\u00d7 " + format_rate(1e6) + ", 1\u00d7 " + format_rate(4e6) +
                      ", QUIC not measured");
  r.protocol = "HTTP/1.1";
  r.parallel = 4;
  r.quic_up_bps = 2e6;
  EXPECT_EQ(stored_speedtest_text(r, 1'700'000'000),
            "Measured just now over HTTP/1.1: 1\u00d7 " + format_rate(1e6) + ", 4\u00d7 " + format_rate(4e6) +
                ", QUIC " + format_rate(2e6));
  set_rate_in_bytes(false);
}

// The scale climbs in powers of ten from 1,000 to 1,000,000, and a step is left once the rate
// passes 98 % of it: 980 still fits 1,000, while 981 needs 10,000. Rates beyond the top step stay
// at 1,000,000.
TEST(SpeedtestFullScale, SharedByTheCardsInTheDisplayUnit) {
  // Bytes mode: the value in MB/s is bytes per second / 1,000,000.
  struct Case {
    double mbs;
    double want;
  };
  for (const Case& c : std::vector<Case>{{980, 1'000},
                                         {981, 10'000},
                                         {9'800, 10'000},
                                         {9'801, 100'000},
                                         {98'001, 1'000'000},
                                         {5'000'000, 1'000'000}}) {
    quarn::cloud::SpeedtestRecord r;
    // The rate fields hold bytes per second, so 980 MB/s is stored as 980e6.
    r.parallel_down_bps = c.mbs * 1e6;
    EXPECT_EQ(speedtest_full_scale(r, true), c.want) << c.mbs;
    // The largest of the three rates sets it, whichever it is.
    quarn::cloud::SpeedtestRecord q;
    q.quic_up_bps = c.mbs * 1e6;
    EXPECT_EQ(speedtest_full_scale(q, true), c.want) << c.mbs;
  }
  // Negative and NaN rates must not win the comparison for the largest rate; with nothing usable
  // left, the smallest scale applies.
  quarn::cloud::SpeedtestRecord r;
  r.parallel_up_bps = -5;
  r.parallel_down_bps = std::nan("");
  EXPECT_EQ(speedtest_full_scale(r, true), 1'000);
  // A switch of the unit changes the scale of the same result: 200 MB/s is 1,600 Mbit/s.
  r.parallel_down_bps = 200e6;
  EXPECT_EQ(speedtest_full_scale(r, true), 1'000);
  EXPECT_EQ(speedtest_full_scale(r, false), 10'000);
  // Just above 980 Mbit/s does not round down.
  r.parallel_down_bps = 122'500'001;
  // 122,500,001 bytes per second times 8 is 980.000008 Mbit/s, just over the limit, so the next
  // step is due.
  EXPECT_EQ(speedtest_full_scale(r, false), 10'000);
}

// Codes are matched whole and with their case, so "UP1" and "up1 " with a trailing space fall
// through to the general text, as the empty code does.
TEST(SpeedtestPhase, EachCodeAndAnUnknownOne) {
  set_language("en");
  struct Case {
    const char* code;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{
           {"up1", "Measuring upload \u2014 1 stream\u2026"},
           {"upn", "Measuring upload \u2014 4 parallel streams\u2026"},
           {"dn1", "Measuring download \u2014 1 stream\u2026"},
           {"dnn", "Measuring download \u2014 4 parallel streams\u2026"},
           {"quic", "Measuring QUIC upload\u2026"},
           {"", "testing\u2026"},
           {"UP1", "testing\u2026"},
           {"up1 ", "testing\u2026"},
       })
    EXPECT_EQ(speedtest_phase_text(c.code), c.want) << c.code;
}

// The window's pieces drawn on their own into a window at the top left.
struct PieceFrames {
  testing::GuiFrames f;
  // Has to be set before the first frame, since calling an empty std::function throws. It runs
  // once in each frame, so counters inside it see every frame drawn.
  std::function<void(ItemTable&)> draw;
  // The item table is emptied first, so it describes only the latest frame. Pointers found in it
  // should not be kept across another frame or a click.
  void frame() {
    f.run_frame_with([&](GuiApp& app, Frame&) {
      app.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 700));
      ImGui::Begin("pieces");
      draw(app.items);
      ImGui::End();
    });
  }
  const ItemTable& items() { return f.app().items; }
  // The click is given frame() as its way to draw, so the draw function runs again while the click
  // is played out.
  bool click(std::string_view id) { return f.click(id, [&] { frame(); }); }
};

TEST(SpeedtestPieces, TheHeadingThreeEqualColumnsWithCentredGaugesAndTheCloseButton) {
  set_language("en");
  for (const bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "done");
    PieceFrames p;
    const std::array<SpeedCard, 3> cards{{{"Upload", "HTTP/1.1", 12e6, "4 streams"},
                                          {"QUIC upload", "QUIC \u00b7 UDP", 0, "1 connection"},
                                          {"Download", "HTTP/1.1", 30e6, "4 streams \u00b7 1 stream: 8 MB/s"}}};
    // Counts over all frames, so the final check for exactly one also proves that the button does
    // not report a close without a click or twice for one.
    int closes = 0;
    p.draw = [&](ItemTable& items) {
      speedtest_heading(items, 32, 4);
      speedtest_result_columns(items, cards, 1'000, CLOUD_SPEEDTEST_ROW);
      if (speedtest_close_button(items, running)) ++closes;
    };
    p.frame();
    // ImGui settles parts of its layout from the frame before, so the checks read the second
    // frame.
    p.frame();
    EXPECT_TRUE(p.items().has_text("Speedtest \u00b7 32 MiB \u00d7 4 parallel"));
    // Three columns and the two gaps between them fill the row exactly.
    const float column = (CLOUD_SPEEDTEST_ROW - 2 * CLOUD_SPEEDTEST_GAP) / 3;
    const KitItem* first = p.items().find("cloud.st_card.0");
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      const KitItem* c = p.items().find("cloud.st_card." + std::to_string(i));
      const KitItem* g = p.items().find("cloud.st_gauge." + std::to_string(i));
      ASSERT_NE(c, nullptr);
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(c->label, cards[static_cast<std::size_t>(i)].title);
      EXPECT_FLOAT_EQ(c->rect.width, column);
      // Positions are measured from the first card, so the window's padding does not matter.
      EXPECT_FLOAT_EQ(c->rect.x, first->rect.x + static_cast<float>(i) * (column + CLOUD_SPEEDTEST_GAP));
      EXPECT_EQ(c->rect.y, first->rect.y);
      // Half a pixel of slack allows for rounding when the gauge is centred.
      EXPECT_NEAR(g->rect.x + g->rect.width / 2, c->rect.x + c->rect.width / 2, 0.5f);
    }
    // The button has a different id and label in each state, so it must be looked up by the state
    // being drawn.
    const char* key = running ? "common.cancel" : "common.ok";
    const KitItem* close = p.items().find(key);
    ASSERT_NE(close, nullptr);
    EXPECT_EQ(close->label, running ? "Cancel" : "OK");
    EXPECT_GE(close->rect.width, 140);
    EXPECT_GE(close->rect.height, 32);
    EXPECT_GT(close->rect.y, first->rect.y + first->rect.height);
    EXPECT_TRUE(p.click(key));
    EXPECT_EQ(closes, 1);
  }
}

// The note under the result says the record steers later uploads only when it was written; a
// store that could not be written says so with its reason, and the figures still show.
TEST(SpeedtestPanel, TheSteeringNoteOnlyWhenTheRecordWasWritten) {
  set_language("en");
  const std::string stored_note =
      "Stored as this server's steering record \u2014 the next uploads pick their lane and fan-out from it.";
  struct Case {
    const char* what;
    Result<void> stored;
    bool noted;
    // Null means that the case expects no failure text.
    const char* failure;
  };
  const Case cases[] = {
      {"written", Result<void>{}, true, nullptr},
      {"not written", fail(ErrorKind::Io, "write /home/u/.quarn/cloud_uploads.json: Read-only file system"), false,
       "Not stored as this server's steering record: write /home/u/.quarn/cloud_uploads.json: Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::GuiFrames f;
    CloudSlot slot;
    quarn::cloud::SpeedtestOutcome outcome;
    outcome.record.mb = 32;
    outcome.record.parallel = 4;
    outcome.record.parallel_up_bps = 12e6;
    outcome.record.parallel_down_bps = 30e6;
    outcome.stored = c.stored;
    // The outcome is put straight into the tab, where the panel reads it, so no measurement has to
    // run.
    f.app().cloud.speedtest_result = outcome;
    f.run_frame_with([&](GuiApp& app, Frame&) {
      app.items.clear();
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 700));
      ImGui::Begin("panel");
      draw_cloud_speedtest_panel(app.cloud, app, slot);
      ImGui::End();
    });
    const ItemTable& items = f.app().items;
    EXPECT_TRUE(items.has_text("Speedtest \u00b7 32 MiB \u00d7 4 parallel"));
    // Compared with the flag rather than just expected, so the note also has to be missing when
    // the write failed.
    EXPECT_EQ(items.has_text(stored_note), c.noted);
    if (c.failure) {
      EXPECT_TRUE(items.has_text(c.failure));
    }
    EXPECT_NE(items.find("common.ok"), nullptr);
  }
}

TEST(PickerRootRow, CloudWithTheEmptyPathTogglesAndOpensTheRoot) {
  set_language("en");
  PieceFrames p;
  PickerState picker;
  picker.folder = "docs";
  // The root is listed as expanded, which is why its toggle shows the downward arrow.
  picker.expanded = {""};
  CloudSlot slot;
  std::vector<CloudSlot> answers;
  p.draw = [&](ItemTable& items) {
    // Emptied before each draw; otherwise an answer from one click would be recorded again in
    // every later frame.
    slot.reset();
    picker_root_row(picker, items, slot, 0);
    if (slot) answers.push_back(slot);
  };
  p.frame();
  // Row ids end in the folder's path, and the root's path is empty, so its ids end at the dot.
  const KitItem* root = p.items().find("cloud.picker_folder.");
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->label, std::string(icon_glyph(Icon::Folder)) + " Cloud");
  ASSERT_NE(p.items().find("cloud.picker_toggle."), nullptr);
  EXPECT_EQ(p.items().find("cloud.picker_toggle.")->label, "\u25BE");
  p.click("cloud.picker_toggle.");
  p.click("cloud.picker_folder.");
  // The results of the clicks are not checked, so a click that missed shows up here as a wrong
  // count.
  ASSERT_EQ(answers.size(), 2u);
  // The type is asserted first because std::get throws on another alternative.
  ASSERT_TRUE(std::holds_alternative<act::PickerExpand>(*answers[0]));
  EXPECT_EQ(std::get<act::PickerExpand>(*answers[0]).path, "");
  ASSERT_TRUE(std::holds_alternative<act::PickerOpen>(*answers[1]));
  EXPECT_EQ(std::get<act::PickerOpen>(*answers[1]).path, "");
}

}  // namespace
}  // namespace quarn::gui::cloud_jobs_test
