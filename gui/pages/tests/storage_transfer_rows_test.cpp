// The storage page's drawn transfer pieces on headless frames with the fake clock: progress rows
// and their lane lines, the title row's cancel, the local-conflict question, the closed
// connection's summary, the folder chooser and the tuning section.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/pages/storage/storage_actions.hpp"
#include "gui/pages/storage/storage_entries.hpp"
#include "gui/pages/storage/storage_frame.hpp"
#include "gui/pages/storage/storage_pieces.hpp"
#include "gui/pages/storage/storage_transfers.hpp"
#include "gui/pages/switch_page.hpp"
#include "gui/widgets/icons.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"
#include "tests/support/scoped_env.hpp"

namespace quarn::gui {
namespace storage_transfer_rows_test {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

// Tests draw in two ways: draw() puts one piece alone in a window, and f.run_frame() runs the
// whole app. Both leave their widgets in app().items, where the texts, keys and rectangles are
// then looked up.
class StorageTransferRows : public ::testing::Test {
 protected:
  void SetUp() override {
    app().security_level = SecurityProfile::Standard;
    switch_page(app(), PAGE_CONNECTIONS);
  }
  GuiApp& app() { return f.app(); }
  // Dereferences app().storage without a check, so the storage state has to exist before this is
  // used.
  StorageView& v() { return *app().storage; }
  // One frame whose window holds only `body`.
  void draw(const std::function<void(GuiApp&)>& body) {
    f.run_frame_with([&](GuiApp& a, Frame&) {
      // Drops what was recorded before, so shows() and find() see only what the body draws.
      a.items.clear();
      // The same place and size on each frame keep a widget where it was, so a click aimed from
      // one frame hits it in the next.
      ImGui::SetNextWindowPos(ImVec2(0, 0));
      ImGui::SetNextWindowSize(ImVec2(900, 700));
      ImGui::Begin("pieces");
      body(a);
      ImGui::End();
    });
  }
  // Draws the records in one frame and returns the id whose cancel was pressed, or none. A frame
  // without a press gives nullopt, even right after one that had a press.
  std::optional<std::uint64_t> rows(const std::vector<TransferRecord>& records) {
    std::optional<std::uint64_t> cancel;
    draw([&](GuiApp& a) {
      for (const TransferRecord& r : records)
        if (auto id = draw_s3_progress(a.items, r)) cancel = id;
    });
    return cancel;
  }
  bool shows(std::string_view text) { return app().items.has_text(text); }
  // The start is the fake clock's current time, so advancing the clock afterwards sets the elapsed
  // time exactly.
  TransferRecord record(std::uint64_t id, std::uint64_t done, std::uint64_t total) {
    TransferRecord r;
    r.id = id;
    r.started = f.clock().mono_now();
    r.title = "Uploading report.pdf";
    r.connection_label = "Team archive";
    r.upload = true;
    r.progress->store(done, total);
    return r;
  }

  GuiFrames f;
};

TEST_F(StorageTransferRows, ARowShowsItsCountsRateAndTimeLeft) {
  // A total of 0 must give a zero rate and a dash for the time left, with nothing divided by zero.
  const TransferRecord empty = record(0, 0, 0);
  // 50,000,000 bytes in 10 s make 5,000,000 bytes a second, and the 50,000,000 still to go at that
  // rate take 10 s, shown as "0:10".
  TransferRecord half = record(1, 50'000'000, 100'000'000);
  half.upload = false;
  half.title = "Downloading photos/";
  f.clock().advance(10s);
  rows({empty, half});
  // The leading symbol follows the upload flag, so the two rows start differently.
  EXPECT_TRUE(shows("\xE2\xAC\x86 Uploading report.pdf \xC2\xB7 Team archive"));
  EXPECT_TRUE(shows("\xE2\xAC\x87 Downloading photos/ \xC2\xB7 Team archive"));
  EXPECT_TRUE(shows(format_bytes(0) + " / " + format_bytes(0)));
  EXPECT_TRUE(shows(format_rate(0) + " \xC2\xB7 ETA \xE2\x80\x94"));
  EXPECT_TRUE(shows(format_bytes(50'000'000) + " / " + format_bytes(100'000'000)));
  EXPECT_TRUE(shows(format_rate(5'000'000) + " \xC2\xB7 ETA 0:10"));
}

TEST_F(StorageTransferRows, LaneLinesShowOnlyWhileALaneRecordHasStarted) {
  TransferRecord r = record(0, 4000, 8000);
  f.clock().advance(2s);
  rows({r});
  // The symbol goes through with_font_symbols here too, because the drawn text holds the converted
  // form.
  for (const std::string& t : app().items.texts()) EXPECT_EQ(t.find(with_font_symbols("\xE2\x9B\x93")), std::string::npos) << t;
  // 4000 bytes over the 2 s since the start give the 2000 bytes a second expected below.
  auto counter = std::make_shared<std::atomic<std::uint64_t>>(4000);
  r.lanes->record = s3::LaneProgress{r.started, {boost::asio::ip::make_address("127.0.0.1"),
                                                 boost::asio::ip::make_address("127.0.0.2")}, {counter}};
  rows({r});
  EXPECT_TRUE(shows(with_font_symbols("    \xE2\x9B\x93 127.0.0.1: ") + format_bytes(2000) + "/s (" + format_bytes(4000) + ")"));
  for (const std::string& t : app().items.texts()) EXPECT_EQ(t.find("127.0.0.2"), std::string::npos) << t;
}

TEST_F(StorageTransferRows, ThePageAsksForFramesWhileATransferRuns) {
  testing::RepaintRecorder recorder(app().repaint);
  // The page alone, so no other view asks for frames of its own.
  auto page_frame = [&] {
    app().repaint.end_wait(f.clock().mono + 1h);
    draw([](GuiApp& a) { s3_tab_dialogs(a); });
  };
  page_frame();
  // With no transfer rows the page must not ask for another frame, or an idle window would keep
  // redrawing.
  EXPECT_FALSE(recorder.deadline_from(f.clock().mono));
  v().transfer_rows.push_back(record(0, 1, 10));
  // Repeated because one request is not enough: a running transfer has to ask again on each frame
  // for its row to keep moving.
  for (int i = 0; i < 3; ++i) {
    page_frame();
    EXPECT_EQ(recorder.deadline_from(f.clock().mono), STORAGE_BUSY_REPAINT);
  }
}

TEST_F(StorageTransferRows, CancelInATitleRowAsksForThatTransfer) {
  // Two records with different ids show that the answer comes from the pressed row, not from the
  // first one.
  const std::vector<TransferRecord> records{record(4, 1, 10), record(7, 2, 10)};
  // Draws once before the click, so the button is already among the recorded items.
  rows(records);
  std::optional<std::uint64_t> asked;
  // The callback may run for several frames, and those without a press return nothing. Keeping the
  // first answer stops a later frame from wiping it.
  ASSERT_TRUE(f.click("storage.transfer_cancel.7", [&] { asked = asked ? asked : rows(records); }));
  EXPECT_EQ(asked, 7u);
  // The key carries the transfer id, while the label is the same on each row.
  const KitItem* cancel = app().items.find("storage.transfer_cancel.7");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->label, "Cancel");
}

TEST_F(StorageTransferRows, TheLocalConflictHintsOnlyForAFolderAndCancelStartsNothing) {
  quarn::testing::TempDir dir{"quarn-storage-rows"};
  std::ofstream(dir.path() + "/a.txt") << "kept";
  const std::string hint = "Replacing a folder merges its contents and replaces files with matching names.";
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder);
    DownloadRequest r;
    r.entry.name = folder ? "photos" : "a.txt";
    r.entry.key = r.entry.name;
    r.entry.folder = folder;
    // In the file round this is the existing a.txt, whose content is compared at the end. In the
    // folder round nothing exists at the path; setting local_conflict is enough to bring up the
    // question.
    r.local_target = dir.path() + "/" + r.entry.name;
    v().local_conflict = r;
    // The window takes its place over a few frames.
    for (int i = 0; i < 4; ++i) f.run_frame();
    EXPECT_TRUE(shows("Replace the local item, keep both with a numbered name, or cancel the download."));
    EXPECT_TRUE(shows(r.local_target));
    EXPECT_EQ(shows(hint), folder);
    // The confirmation draws after the page: its Cancel is the last one.
    const KitItem* cancel = nullptr;
    // No break, so the last match wins.
    for (const KitItem& item : app().items.items())
      if (item.key == "common.cancel") cancel = &item;
    ASSERT_NE(cancel, nullptr);
    // Clicks by position, since the key alone does not tell this Cancel from an earlier one. The
    // rectangle is read before the next frame, as the item belongs to the list of this one.
    f.move_mouse(cancel->rect.x + cancel->rect.width / 2, cancel->rect.y + cancel->rect.height / 2);
    f.run_frame();
    // Move, press and release each get a frame of their own, because ImGui works out a click from
    // the mouse state across frames.
    f.mouse_button(true);
    f.run_frame();
    f.mouse_button(false);
    f.run_frame();
    EXPECT_FALSE(v().local_conflict);
    EXPECT_TRUE(v().transfer_rows.empty());
  }
  std::ifstream in(dir.path() + "/a.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
}

TEST_F(StorageTransferRows, TheSummaryKeepsTheRowsThatHoldSomething) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  // The summary's values are, in order, provider, endpoint, region, bucket and prefix.
  struct Case {
    ConnectionSummary summary;
    Rows rows;
  };
  // Blank values give no row and the others are trimmed: the endpoint "  " disappears and " team "
  // becomes "team". The bucket's label depends on the provider, as in Drive, Container or Folder
  // path, and an unknown provider falls back to Bucket. An empty summary gives no rows.
  const Case cases[] = {
      {{"minio", "  ", "", "archive", " team "}, {{"Bucket", "archive"}, {"Prefix", "team"}}},
      {{"minio", "http://127.0.0.1:9000", "eu-west-1", "", ""},
       {{"Endpoint", "http://127.0.0.1:9000"}, {"Region", "eu-west-1"}}},
      {{"google-drive", "", "", "Google Drive", ""}, {{"Drive", "Google Drive"}}},
      {{"azure-blob", "", "", "box", ""}, {{"Container", "box"}}},
      {{"local-mount", "", "", "/srv/files", ""}, {{"Folder path", "/srv/files"}}},
      {{"no-such-provider", "", "", "b", ""}, {{"Bucket", "b"}}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(connection_summary_rows(c.summary), c.rows) << c.summary.provider_id;

  const std::string hint = "Choose a saved connection on the left, or create a new one.";
  // The hint stands in for the rows when the summary is empty. With the first case's summary the
  // rows appear and the hint goes.
  draw([&](GuiApp& a) { connection_summary(a.items, {}); });
  EXPECT_TRUE(shows("Not connected"));
  EXPECT_TRUE(shows(hint));
  draw([&](GuiApp& a) { connection_summary(a.items, cases[0].summary); });
  EXPECT_TRUE(shows("Not connected"));
  EXPECT_TRUE(shows("archive"));
  EXPECT_TRUE(shows("team"));
  EXPECT_FALSE(shows("Endpoint"));
  EXPECT_FALSE(shows(hint));
}

// A zenity first on PATH that waits while the test holds its gate shut, then prints `out` and
// exits with `status`.
struct FolderChooserStub {
  // The gate is a named pipe: the script's read blocks until release() writes a line. The text in
  // `out` is put between single quotes in the script, so it must not contain one.
  FolderChooserStub(const std::string& out, int status) {
    ::mkfifo((dir.path() + "/gate").c_str(), 0600);
    std::ofstream script(dir.path() + "/zenity");
    script << "#!/bin/sh\nread x < '" << dir.path() << "/gate'\nprintf '%s' '" << out << "'\nexit " << status << "\n";
    // Closed before use, so the script is complete on disk. Linux also refuses to execute a file
    // that is still open for writing.
    script.close();
    ::chmod((dir.path() + "/zenity").c_str(), 0755);
  }
  // Opening the pipe for writing waits for a reader, so call this only once the chooser has been
  // started.
  void release() { std::ofstream(dir.path() + "/gate") << "go\n"; }
  // Declared before `path`, which is built from it and is destroyed first, so PATH is restored
  // before the directory goes.
  quarn::testing::TempDir dir{"quarn-folder-chooser"};
  quarn::testing::ProcessEnv path{"PATH", (dir.path() + ":/usr/bin:/bin").c_str()};
};

TEST_F(StorageTransferRows, TheChooserRunsOffTheFrameAndOnlyAPickReplacesTheText) {
  testing::RepaintRecorder recorder(app().repaint);
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    // A cancelled chooser prints nothing and exits with 1; a pick prints the path and exits with
    // 0.
    FolderChooserStub stub(cancel ? "" : "/srv/chosen", cancel ? 1 : 0);
    std::string path = "/typed/here";
    platform::FilePicker picker;
    auto chooser = [&] { draw([&](GuiApp& a) { folder_path_chooser(a.items, "t", path, picker, a.repaint); }); };
    chooser();
    const KitItem* button = app().items.find("t.choose");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->key, "common.choose");
    // Counted before the click, so a post made as soon as the chooser ends is not missed by the
    // wait below.
    const auto seen = recorder.posts();
    ASSERT_TRUE(f.click("t.choose", chooser));
    EXPECT_TRUE(picker.is_open());
    // Frames go on while the chooser is open.
    for (int i = 0; i < 3; ++i) chooser();
    // The gate is still shut, so the frames above ran without waiting for the chooser and left the
    // typed text alone.
    EXPECT_EQ(path, "/typed/here");
    stub.release();
    ASSERT_TRUE(recorder.wait_for_post_after(seen, 30s));
    // The result is taken over while drawing, so the text changes only with this frame.
    chooser();
    EXPECT_EQ(path, cancel ? "/typed/here" : "/srv/chosen");
  }
}

TEST_F(StorageTransferRows, TheInterfaceBlockFollowsTheMulticonnectSwitchInTheSameFrame) {
  NetInterface eth;
  eth.name = "eth0";
  eth.ip = IpAddress::v4({10, 0, 0, 5});
  eth.reachable = true;
  v().bond_interfaces = {eth};
  // The section needs somewhere to report an action; this test looks only at the view and the
  // drawn texts.
  StorageAction action = sa::NoAction{};
  auto section = [&] { draw([&](GuiApp& a) { draw_tuning_section(*a.storage, a.items, action); }); };
  section();
  EXPECT_NE(app().items.find("storage.multiconnect"), nullptr);
  // While the switch is off, neither the interface nor the count is drawn, although the view
  // already holds eth0.
  EXPECT_FALSE(shows("eth0  10.0.0.5"));
  EXPECT_FALSE(shows("0 interface(s) selected"));
  ASSERT_TRUE(f.click("storage.multiconnect", section));
  EXPECT_TRUE(v().multiconnect);
  // No section() call comes between the click and this check: the block must already be in the
  // last frame that the click drew.
  EXPECT_TRUE(shows("eth0  10.0.0.5"));
  EXPECT_TRUE(shows("0 interface(s) selected"));
  ASSERT_TRUE(f.click("iface.10.0.0.5", section));
  // One more frame, so the count is drawn from the selection that the click made.
  section();
  // The selection is kept as address text, not as the interface name.
  EXPECT_EQ(v().bind_addresses, std::vector<std::string>{"10.0.0.5"});
  EXPECT_TRUE(shows("1 interface(s) selected"));
}

}  // namespace
}  // namespace storage_transfer_rows_test
}  // namespace quarn::gui
