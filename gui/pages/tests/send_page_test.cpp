// The Send page's list: scanning paths into it (failures, skipped items, the plan's size limit, the
// report reaching the frame and the hashing after it), the files section on headless frames of the
// real application (the drop zone and its chooser, the rows, the size line, Clear and Remove) and
// drops on the window.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/catalog/catalog.hpp"
#include "core/site.hpp"
#include "gui/pages/send_page.hpp"
#include "gui/pages/send_scan.hpp"
#include "gui/pages/switch_page.hpp"
#include "signal/limits.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarn::testing::TempDir;
using testing::GuiFrames;
using testing::RepaintRecorder;

// Only the size matters to these tests, so the content is one repeated letter. The parent folders
// come first because an ofstream does not create them. The stream is a temporary, closed when the
// statement ends, so a scan that follows sees the full size.
void write_file(const fs::path& path, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(size, 'q');
}

// The process-wide hub plan, put back to none when the test ends.
struct HubPlanScope {
  explicit HubPlanScope(std::optional<HubPlan> plan) {
    // Clearing first makes an empty `plan` mean "no limits known", whatever was set before. The
    // destructor clears too, so limits that a test sets midway are also dropped.
    clear_hub_plan();
    if (plan) set_hub_limits(plan->plan, plan->max_bytes);
  }
  ~HubPlanScope() { clear_hub_plan(); }
};

// Until no entry of the catalog is pending; false when that takes longer than the bound.
bool wait_hashed(const SharedCatalog& catalog, std::chrono::seconds bound = 120s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The signal is read before the snapshot: a change that lands between the snapshot and the
    // wait then already differs from `seen`. Reading it afterwards could hide that change until
    // the wait runs out.
    const std::uint64_t seen = catalog.change_signal.value();
    bool pending = false;
    // An entry with an error no longer counts, so a failed hash ends the wait and still gives
    // true. A caller that needs success has to look at the entries itself. An empty catalog gives
    // true at once.
    for (const EntryView& e : catalog_snapshot(catalog)) pending |= e.pending && e.error.empty();
    if (!pending) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    catalog.change_signal.wait_change(seen, 1s);
  }
}

// Names come in the catalog's order, so the comparisons in the tests check the order as well as
// the content.
std::vector<std::string> names(const SharedCatalog& catalog) {
  std::vector<std::string> out;
  for (const EntryView& e : catalog_snapshot(catalog)) out.push_back(e.name);
  return out;
}

TEST(ScanPaths, NoticesAndWhatIsAdded) {
  TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "one.txt", 3);
  fs::create_directories(root / "empty");
  for (const char* folder : {"two", "five"}) write_file(root / folder / "kept.txt", 1);
  // The links are skipped for being symlinks; their target plays no part in the expected notices.
  for (const char* link : {"a", "b"}) fs::create_symlink("/etc/hostname", root / "two" / link);
  for (const char* link : {"a", "b", "c", "d", "e"}) fs::create_symlink("/etc/hostname", root / "five" / link);
  // The braces look like a placeholder in a message; the expected notice holds the path exactly as
  // written.
  const std::string missing = (root / "{error}.txt").string();

  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::vector<std::string> notices;
    std::vector<std::string> entries;
  };
  // At most two skipped items are named and the rest are counted: five links give two names and
  // "+3 more", while two links give both names and no count.
  const std::vector<Case> cases = {
      {"the first path missing, the second added",
       {missing, (root / "one.txt").string()},
       {"Couldn't add " + missing + ": "},
       {"one.txt"}},
      {"two skipped items, both named", {(root / "two").string()}, {"two: 2 item(s) skipped (two/a (symlink), two/b (symlink))"}, {"kept.txt"}},
      {"five skipped items, two named",
       {(root / "five").string()},
       {"five: 5 item(s) skipped (five/a (symlink), five/b (symlink), \xE2\x80\xA6+3 more)"},
       {"kept.txt"}},
      // The catalog offers an empty folder as a folder of its own, with nothing to report.
      {"an empty folder", {(root / "empty").string()}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = new_shared_catalog();
    const ScanOutcome out = scan_paths(*catalog, c.paths, std::nullopt);
    // The counts are asserted, not just expected, because the loops below index the outcome with
    // the case's positions.
    ASSERT_EQ(out.report.notices.size(), c.notices.size());
    // Only the beginning is compared, since the reason after "Couldn't add <path>: " is not
    // spelled out in the case.
    for (std::size_t i = 0; i < c.notices.size(); ++i) EXPECT_TRUE(out.report.notices[i].starts_with(c.notices[i])) << out.report.notices[i];
    EXPECT_EQ(names(*catalog), c.entries);
    EXPECT_EQ(out.hashing.size(), c.entries.size());
    ASSERT_EQ(out.report.added_files.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) EXPECT_EQ(out.report.added_files[i].first, c.entries[i]);
    // Only the empty folder has neither entries nor notices. It must still show up in the shared
    // list under its own name, or it would be lost without a word.
    if (c.entries.empty() && c.notices.empty()) {
      EXPECT_EQ(clone_shared_list(*catalog), std::vector<std::string>{"empty"});
    }
  }
}

TEST(ScanPaths, ThePlanLimitRemovesLargerFiles) {
  TempDir dir;
  const fs::path root = dir.path();
  // The two sizes sit on either side of the limit of 100: a file of exactly 100 bytes stays and
  // one of 101 goes.
  write_file(root / "box" / "at.bin", 100);
  write_file(root / "box" / "over.bin", 101);
  struct Case {
    const char* name;
    std::optional<HubPlan> limits;
    std::vector<std::string> entries;
    std::size_t notices;
  };
  // Both missing limits and a maximum of 0 mean that nothing is removed; 0 is not read as "no file
  // may be larger than 0 bytes".
  const std::vector<Case> cases = {
      {"a maximum of 100", HubPlan{"basic", 100}, {"at.bin"}, 1},
      {"no limits known", std::nullopt, {"at.bin", "over.bin"}, 0},
      {"a maximum of 0", HubPlan{"free", 0}, {"at.bin", "over.bin"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto catalog = new_shared_catalog();
    const ScanOutcome out = scan_paths(*catalog, {(root / "box").string()}, c.limits);
    EXPECT_EQ(names(*catalog), c.entries);
    ASSERT_EQ(out.report.notices.size(), c.notices);
    // The hashing list keeps the removed entry: the pool passes over it.
    EXPECT_EQ(out.hashing.size(), 2u);
    if (c.notices == 1) {
      EXPECT_EQ(out.report.notices[0], "over.bin (101 B) exceeds your basic plan limit (100 B). Compare the plans at " +
                                           site_url(SitePage::Pricing));
    }
  }
}

TEST(ScanSendCatalog, ReportsReachTheFrameInCallOrderAndEntriesGetHashed) {
  TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "box" / "small.bin", 100);
  write_file(root / "box" / "big.bin", 5000);
  write_file(root / "later.bin", 7);
  // scan_send_catalog gets no limits from its caller, so the maximum of 1000 has to be in the
  // process-wide plan before the scans start. It takes out big.bin with its 5000 bytes.
  HubPlanScope plan(HubPlan{"basic", 1000});
  GuiFrames f;
  GuiApp& app = f.app();
  RepaintRecorder repaints(app.repaint);
  // Taken before the scans, so that any post they cause counts as a later one.
  const std::uint64_t before = repaints.posts();
  scan_send_catalog(app, {(root / "box").string(), (root / "gone").string()});
  scan_send_catalog(app, {(root / "later.bin").string()});
  const auto until = std::chrono::steady_clock::now() + 120s;
  // No frame runs while waiting: the reports pile up until both are there, and the single frame
  // below moves them into the app's notices and added files. Each wait is bounded, so a post that
  // comes just before it only delays the next look at the queue.
  while (app.scan_reports.with([](const std::vector<ScanReport>& r) { return r.size(); }) < 2 &&
         std::chrono::steady_clock::now() < until)
    repaints.wait_for_post_after(repaints.posts(), 2s);
  EXPECT_GT(repaints.posts(), before);
  f.run_frame();
  ASSERT_EQ(app.notices.size(), 2u);
  EXPECT_TRUE(app.notices[0].starts_with("Couldn't add " + (root / "gone").string())) << app.notices[0];
  EXPECT_TRUE(app.notices[1].starts_with("big.bin (")) << app.notices[1];
  // Three pairs against two catalog entries: big.bin keeps its place among the added files
  // although the limit took it out of the catalog. Index 2 therefore belongs to the second call.
  ASSERT_EQ(app.send_added_files.size(), 3u);
  EXPECT_EQ(app.send_added_files[2], (std::pair<std::string, std::string>{"later.bin", (root / "later.bin").string()}));
  EXPECT_EQ(names(*app.send_catalog), (std::vector<std::string>{"small.bin", "later.bin"}));
  ASSERT_TRUE(wait_hashed(*app.send_catalog));
  // wait_hashed also returns true for entries that failed, so each one is checked here, with its
  // error in the message.
  for (const EntryView& e : catalog_snapshot(*app.send_catalog)) EXPECT_FALSE(e.pending) << e.name << e.error;
}

TEST(SendPage, MaxFileSizeLine) {
  struct Case {
    const char* name;
    std::optional<HubPlan> limits;
    const char* plan;
    std::optional<std::string> line;
  };
  // Known limits win over the plan's name: a hub maximum of 0 hides the line even for "free".
  // Without limits, the free plan gets 500 MB, whatever the spaces and case around its name. Units
  // are decimal, so 2000 bytes read as 2.0 KB.
  const std::vector<Case> cases = {
      {"a free plan, no limits yet", std::nullopt, " Free ", "Max file size: 500 MB"},
      {"a paid plan, no limits yet", std::nullopt, "Premium", std::nullopt},
      {"signed out", std::nullopt, "", std::nullopt},
      {"the hub's maximum", HubPlan{"free", 2000}, "", "Max file size: 2.0 KB"},
      {"a maximum of 0", HubPlan{"free", 0}, "free", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(max_file_size_text(c.limits, c.plan), c.line) << c.name;
}

// A pending entry as the scan adds it, without an estimate.
std::uint64_t add_pending(SharedCatalog& catalog, std::string name, std::string rel, std::int64_t eta = -1) {
  PendingEntry e;
  e.key = catalog.next_key++;
  e.name = std::move(name);
  e.rel_path = std::move(rel);
  e.size = 2048;
  e.hash_eta_ms = std::make_shared<std::atomic<std::int64_t>>(eta);
  // The key is copied out before the entry is moved into the catalog.
  const std::uint64_t key = e.key;
  std::lock_guard lock(catalog.entries_mutex);
  catalog.catalog_entries.emplace_back(std::move(e));
  return key;
}

class SendPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.app().security_level = SecurityProfile::Standard;
    // The first frame draws the Send page with an empty catalog; a test that adds entries has to
    // run another before it looks for their rows.
    switch_page(f.app(), PAGE_SEND);
    f.run_frame();
  }
  GuiFrames f;
};

TEST_F(SendPageTest, RowsHeaderAndRemove) {
  GuiApp& app = f.app();
  const std::uint64_t first = add_pending(*app.send_catalog, "a.txt", "photos/2024/a.txt");
  add_pending(*app.send_catalog, "b.txt", "", 65'000);
  f.run_frame();
  EXPECT_EQ(app.items.find("send.drop_zone"), nullptr);
  EXPECT_TRUE(app.items.has_text("2 file(s)"));
  // The folder part of the relative path is a text of its own, apart from the file name.
  EXPECT_TRUE(app.items.has_text("photos/2024/"));
  EXPECT_TRUE(app.items.has_text("hashing\xE2\x80\xA6"));  // no estimate: nothing after it
  // 65,000 ms are 65 seconds, shown as 1:05.
  EXPECT_TRUE(app.items.has_text("hashing\xE2\x80\xA6 \xC2\xB7 ETA 1:05"));
  // The id ends in the entry's key, not its position, so it still means the same entry when other
  // rows go.
  const KitItem* remove = app.items.find("send.remove." + std::to_string(first));
  ASSERT_TRUE(remove);
  EXPECT_FLOAT_EQ(remove->rect.width, 36);
  ASSERT_TRUE(f.click("send.remove." + std::to_string(first)));
  EXPECT_EQ(names(*app.send_catalog), std::vector<std::string>{"b.txt"});
  ASSERT_TRUE(f.click("common.clear"));
  EXPECT_TRUE(names(*app.send_catalog).empty());
  f.run_frame();
  EXPECT_NE(app.items.find("send.drop_zone"), nullptr);  // the next frame shows the zone again
}

TEST_F(SendPageTest, DraggedFilesShowTheDropHintOnTheSendPageOnly) {
  GuiApp& app = f.app();
  add_pending(*app.send_catalog, "a.txt", "");  // no drop zone, whose text is the same
  const std::string hint = "Drop files or folders to add them";
  // The flag stays set for both frames, so the change of page alone makes the hint go away.
  f.frame().files_hovered = true;
  f.run_frame();
  EXPECT_TRUE(app.items.has_text(hint));
  switch_page(app, PAGE_RECEIVE);
  f.run_frame();
  EXPECT_FALSE(app.items.has_text(hint));
}

TEST_F(SendPageTest, ClearThenRemoveOfTheClearedEntryInOneFrame) {
  GuiApp& app = f.app();
  const std::uint64_t key = add_pending(*app.send_catalog, "a.txt", "");
  {
    // Empty folders have their own list and mutex. The lock ends with this block, before
    // apply_send_requests has to empty the same list.
    std::lock_guard lock(app.send_catalog->dirs_mutex);
    app.send_catalog->empty_dirs.push_back("empty");
  }
  app.scan_notices.push_back({"x", "y"});
  app.send_added_files.push_back({"a.txt", "/tmp/a.txt"});
  // This notice belongs to no scan, so the clear must leave it alone.
  app.notices.push_back("kept");
  const std::uint64_t signal = app.send_catalog->change_signal.value();
  // The clear is applied before the remove, so the key no longer matches an entry. The remove must
  // then do nothing, not even bump the signal.
  apply_send_requests(app, {.clear = true, .remove = key});
  EXPECT_TRUE(catalog_snapshot(*app.send_catalog).empty());
  EXPECT_TRUE(clone_shared_list(*app.send_catalog).empty());
  EXPECT_EQ(app.send_catalog->change_signal.value(), signal + 1);  // the clear's bump only
  EXPECT_TRUE(app.scan_notices.empty());
  EXPECT_TRUE(app.send_added_files.empty());
  EXPECT_EQ(app.notices, std::vector<std::string>{"kept"});
}

TEST_F(SendPageTest, SignedInFreeAccountSeesTheSizeLine) {
  // With no hub limits the first frame can only go by the plan in the sign-in state. The hub's
  // maximum of 0, set later, then overrides it.
  HubPlanScope plan(std::nullopt);
  GuiApp& app = f.app();
  app.sign_in.with([](SignInState& s) {
    s.account_id = "sub";
    s.plan = "free";
  });
  f.run_frame();
  EXPECT_TRUE(app.items.has_text("Max file size: 500 MB"));
  set_hub_limits("free", 0);
  f.run_frame();
  EXPECT_FALSE(app.items.has_text("Max file size: 500 MB"));
}

// zenity stands in for the file chooser while this lives: it writes its arguments to a file of
// `dir`, then runs `answer` (what it prints, how it ends).
class FakeChooser {
 public:
  FakeChooser(const TempDir& dir, const std::string& answer)
      : bin_(fs::path(dir.path()) / "bin"), args_(fs::path(dir.path()) / "args") {
    fs::create_directories(bin_);
    // "$@" is echoed onto one line, so tests search it for an option. `answer` comes last, so its
    // exit status is the script's own.
    std::ofstream(bin_ / "zenity") << "#!/bin/sh\necho \"$@\" > " << args_.string() << "\n" << answer << "\n";
    // A file made by ofstream is not executable, and the script could not be run as a program
    // without this.
    fs::permissions(bin_ / "zenity", fs::perms::owner_all);
  }
  // The arguments of its last run.
  std::string args() const { return quarn::testing::read_file_text(args_.string()); }

 private:
  // The order matters: members are initialised as declared, and path_ builds its value from bin_.
  // The fake folder leads PATH so that its zenity is found first, with the system folders after it
  // for other commands.
  fs::path bin_, args_;
  quarn::testing::ProcessEnv path_{"PATH", (bin_.string() + ":/usr/bin:/bin").c_str()};
};

TEST(SendPageNarrow, DropZoneOpensTheChooserAndItsChoiceIsScanned) {
  TempDir dir;
  const fs::path chosen = fs::path(dir.path()) / "chosen.txt";
  write_file(chosen, 5);
  // The chooser answers with one file.
  const FakeChooser chooser(dir, "printf '%s\\n' '" + chosen.string() + "'");

  // The window is 300 wide, narrower than the drop zone, which keeps its width of 360.
  GuiFrames f({300, 600});
  GuiApp& app = f.app();
  app.security_level = SecurityProfile::Standard;
  switch_page(app, PAGE_SEND);
  f.settle();
  const KitItem* zone = app.items.find("send.drop_zone");
  ASSERT_TRUE(zone);
  EXPECT_FLOAT_EQ(zone->rect.width, 360);
  EXPECT_FLOAT_EQ(zone->rect.height, 150);
  EXPECT_EQ(app.items.find("host.file_count"), nullptr);
  RepaintRecorder repaints(app.repaint);
  // The zone runs past the window's edge: click inside its left end.
  f.move_mouse(zone->rect.x + 10, zone->rect.y + 10);
  f.run_frame();
  // Press and release fall in separate frames, so that the page sees the button go down and then
  // up.
  f.mouse_button(true);
  f.run_frame();
  f.mouse_button(false);
  f.run_frame();
  const auto until = std::chrono::steady_clock::now() + 120s;
  // Frames have to run in this loop: one of them takes the chooser's answer and starts the scan
  // that fills the catalog.
  while (catalog_snapshot(*app.send_catalog).empty() && std::chrono::steady_clock::now() < until) {
    repaints.wait_for_post_after(repaints.posts(), 2s);
    f.run_frame();
  }
  EXPECT_EQ(names(*app.send_catalog), std::vector<std::string>{"chosen.txt"});
  EXPECT_NE(chooser.args().find("--multiple"), std::string::npos);
}

TEST(SendPageChooser, ACancelledFolderChooserChangesNothing) {
  TempDir dir;
  // The user closes the chooser: it exits 1 with nothing written.
  const FakeChooser chooser(dir, "exit 1");
  GuiFrames f;
  GuiApp& app = f.app();
  app.security_level = SecurityProfile::Standard;
  switch_page(app, PAGE_SEND);
  f.settle();
  RepaintRecorder repaints(app.repaint);
  // Read before the click, so a chooser that ends at once still counts as a post after `seen`.
  const std::uint64_t seen = repaints.posts();
  ASSERT_TRUE(f.click("host.add_folder"));
  // The chooser's end asks for a frame; that frame takes its (empty) answer.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (app.send_picker.is_open() && std::chrono::steady_clock::now() < until) repaints.wait_for_post_after(seen, 2s);
  ASSERT_FALSE(app.send_picker.is_open());
  f.settle();
  EXPECT_TRUE(catalog_snapshot(*app.send_catalog).empty());
  EXPECT_TRUE(app.notices.empty());
  EXPECT_NE(chooser.args().find("--directory"), std::string::npos);
}

// A chosen folder one file past the catalog's cap: the window says so with the command line's
// words and lists nothing, so nothing can be hosted or hashed.
TEST(SendPageChooser, AFolderPastTheCatalogsCapIsRefusedWithTheLimitAndAddsNothing) {
  TempDir dir;
  const fs::path many = fs::path(dir.path()) / "many";
  fs::create_directories(many);
  // The bound is inclusive: 0 to 4096 makes 4097 files, one more than the cap.
  for (int i = 0; i <= 4096; ++i) std::ofstream(many / ("f" + std::to_string(i))) << 'x';
  const FakeChooser chooser(dir, "printf '%s\\n' '" + many.string() + "'");
  GuiFrames f;
  GuiApp& app = f.app();
  app.security_level = SecurityProfile::Standard;
  switch_page(app, PAGE_SEND);
  f.settle();
  RepaintRecorder repaints(app.repaint);
  ASSERT_TRUE(f.click("host.add_folder"));
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (app.notices.empty() && std::chrono::steady_clock::now() < until) {
    repaints.wait_for_post_after(repaints.posts(), 2s);
    f.run_frame();
  }
  f.settle();
  const std::string refusal =
      "too many entries (4097) \xE2\x80\x94 the catalog max is 4096 files and empty folders in one transfer: pack "
      "the folder into one archive (zip or tar) and send that, or send it in parts of at most 4096 each";
  ASSERT_EQ(app.notices.size(), 1u);
  EXPECT_EQ(app.notices[0], "Couldn't add " + many.string() + ": " + refusal);
  // All drawn texts are gathered only to explain a failure of the check below.
  std::string drawn;
  for (const std::string& t : app.items.texts()) drawn += t + "\n";
  EXPECT_TRUE(app.items.has_text("\xE2\x80\xA2 " + app.notices[0])) << drawn;  // a bullet of the notices box
  // The refusal covers the whole folder: the first 4096 files are not kept either.
  EXPECT_TRUE(catalog_snapshot(*app.send_catalog).empty());
  EXPECT_TRUE(app.send_added_files.empty());
  EXPECT_NE(app.items.find("send.drop_zone"), nullptr);
}

TEST(SendPageDrops, OnlyTheSendPageTakesDroppedPaths) {
  TempDir dir;
  const fs::path file = fs::path(dir.path()) / "dropped.txt";
  const fs::path other = fs::path(dir.path()) / "other.txt";
  write_file(file, 4);
  write_file(other, 2);
  struct Case {
    const char* name;
    std::uint8_t page;
    bool settings;
    bool added;
    bool start = false;  // the Start view covers the page: the drop shows the Send page
  };
  const std::vector<Case> cases = {
      {"the Send page", PAGE_SEND, false, true},
      {"Settings over the Send page", PAGE_SEND, true, true},
      {"Start over the Send page", PAGE_SEND, false, true, true},
      {"the Receive page", PAGE_RECEIVE, false, false},
  };
  // Every case has its own frames and app, so nothing dropped in one is seen by the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuiFrames f;
    GuiApp& app = f.app();
    app.security_level = SecurityProfile::Standard;
    switch_page(app, c.page);
    if (c.settings) open_view(app, &GuiApp::show_settings);
    if (c.start) open_view(app, &GuiApp::show_start);
    RepaintRecorder repaints(app.repaint);
    const std::uint64_t seen = repaints.posts();
    f.frame().dropped_paths = {file.string(), other.string()};
    f.run_frame();
    // The drop is input for one frame only; left in place, a further frame would find the same
    // paths again.
    f.frame().dropped_paths.clear();
    if (c.added) {
      const auto until = std::chrono::steady_clock::now() + 120s;
      // No frame is needed here, as the scan started by the drop fills the catalog by itself.
      while (catalog_snapshot(*app.send_catalog).size() < 2 && std::chrono::steady_clock::now() < until)
        repaints.wait_for_post_after(seen, 2s);
    }
    EXPECT_EQ(names(*app.send_catalog).size(), c.added ? 2u : 0u);
    // Settings stays open over the page while the drop is taken, whereas the Start view is closed
    // by it. The page underneath does not change in any case.
    EXPECT_EQ(app.show_settings, c.settings);
    EXPECT_FALSE(app.show_start);
    EXPECT_EQ(app.page, c.page);
  }
}

}  // namespace
}  // namespace quarn::gui
