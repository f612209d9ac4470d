// The activity page on headless frames of the real application over live state: the empty state,
// the running session's card, the card of an ended session until Dismiss, a storage transfer's
// cancel, and the page's repaint while something runs.
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "agent/catalog/catalog.hpp"
#include "gui/format/format.hpp"
#include "gui/i18n/i18n.hpp"
#include "gui/pages/activity.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;

FileRow file_row(std::string name, std::uint8_t state, bool pending = false) {
  FileRow r;
  r.name = std::move(name);
  r.size = 2048;
  r.state = state;
  r.pending = pending;
  return r;
}

class ActivityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_language("en");
    app().security_level = SecurityProfile::Standard;
    f.frame().write_clipboard = [this](std::string_view t) { written = std::string(t); };
  }
  GuiApp& app() { return f.app(); }
  void open() {
    open_view(app(), &GuiApp::show_activity);
    f.run_frame();
  }
  bool shows(std::string_view text) { return app().items.has_text(text); }
  bool has(std::string_view key) { return app().items.find(key) != nullptr; }
  // A receive of `files` in `state`, started from the Receive page.
  void receive(std::uint8_t state, std::vector<FileRow> files = {}) {
    app().transfer_page = PAGE_RECEIVE;
    app().progress = std::make_shared<ProgressMeter>();
    app().transfer.with([&](SessionStatus& s) {
      s.state = state;
      s.files = std::move(files);
    });
  }
  GuiFrames f;
  std::optional<std::string> written;
};

TEST(ActivityClock, HoursFromAnHourUp) {
  const struct {
    std::uint64_t secs;
    const char* text;
  } cases[] = {{0, "0:00"}, {65, "1:05"}, {3599, "59:59"}, {3600, "1:00:00"}, {3725, "1:02:05"}, {360000, "100:00:00"}};
  for (const auto& c : cases) EXPECT_EQ(format_clock(c.secs), c.text) << c.secs;
}

TEST_F(ActivityTest, NothingRunningShowsTheEmptyStateAndSendFilesOpensSend) {
  switch_page(app(), PAGE_RECEIVE);
  open();
  EXPECT_TRUE(shows("No transfer activity"));
  EXPECT_TRUE(shows("Start a send or receive task to see live progress here."));
  EXPECT_FALSE(has("common.dismiss"));
  ASSERT_TRUE(f.click("page.send_title"));
  EXPECT_EQ(app().page, PAGE_SEND);
  EXPECT_FALSE(app().show_activity);
}

TEST_F(ActivityTest, SessionCardShowsTheRouteTheTimeTheFileAndEachRow) {
  receive(SESSION_CONNECTED, {file_row("offered.bin", 0), file_row("moving.bin", 1), file_row("asked.bin", 1),
                              file_row("held.bin", 2), file_row("done.bin", 3), file_row("hashing.bin", 0, true)});
  {
    std::lock_guard lock(app().progress->label_mutex);
    app().progress->label = "moving.bin";
  }
  // Half of the moving file is in, as the job sampled it; the other asked-for file has not started
  // (each row its own share, not the session's 40%).
  app().transfer.with([](SessionStatus& s) {
    s.counts = TransferCounts{.done_bytes = 1024, .total_bytes = 2560, .file = "moving.bin"};
  });
  app().transfer.with([&](SessionStatus& s) {
    s.started_at = f.clock().mono_now() - 3725s;
    s.status_text = "receiving";
  });
  app().room_code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  open();
  EXPECT_TRUE(shows("Receiving files"));
  EXPECT_FALSE(shows("No transfer activity"));
  EXPECT_TRUE(shows("Internet"));
  EXPECT_TRUE(shows("Started 1:02:05 ago"));
  EXPECT_TRUE(shows("receiving"));
  EXPECT_TRUE(shows("Transferring:"));
  for (const char* text : {"50%", "0%", "paused", "\xE2\x9C\x93 saved", "hashing\xE2\x80\xA6"})
    EXPECT_TRUE(shows(text)) << text;
  EXPECT_FALSE(shows("40%"));
  EXPECT_TRUE(shows(format_bytes(2048)));
  // The code row copies the code; the stop button asks first.
  ASSERT_TRUE(f.click("form.copy"));
  EXPECT_EQ(written, app().room_code);
  ASSERT_TRUE(f.click("client.disconnect"));
  EXPECT_TRUE(app().stop_dialog_open);
  EXPECT_EQ(app().transfer.copy().state, SESSION_CONNECTED);
  app().stop_dialog_open = false;

  // A known peer replaces the code row; on the local network the route says so; while connecting
  // the time is not shown, nor an error's text.
  app().transfer_peer.set(TransferPeer{std::string("ann"), std::nullopt, false});
  app().transfer.with([](SessionStatus& s) {
    s.lan = true;
    s.state = SESSION_CONNECTING;
  });
  f.run_frame();
  EXPECT_TRUE(shows("Receiving from @ann"));
  EXPECT_FALSE(has("form.copy"));
  EXPECT_TRUE(shows("Local network (LAN)"));
  EXPECT_FALSE(shows("Started 1:02:05 ago"));
}

TEST_F(ActivityTest, SendSessionRowsComeFromTheSendList) {
  quarn::testing::TempDir dir("quarn-gui-activity");
  std::ofstream(dir.path() + "/a.bin", std::ios::binary) << std::string(3000, 'a');
  ASSERT_TRUE(build_send_catalog(*app().send_catalog, dir.path() + "/a.bin"));
  app().transfer_page = PAGE_SEND;
  app().progress = std::make_shared<ProgressMeter>();
  app().transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; });
  open();
  EXPECT_TRUE(shows("Sending files"));
  EXPECT_TRUE(has("host.stop"));
  EXPECT_FALSE(has("client.disconnect"));
  EXPECT_TRUE(shows("a.bin"));
  EXPECT_TRUE(shows("hashing\xE2\x80\xA6"));  // nothing hashes it here
}

// What the peer named (its handle, the files and the one moving now) shows with an override as its
// escape; a plain name as it is.
TEST_F(ActivityTest, OutsideNamesInTheSessionCardShowAsTheirEscapes) {
  receive(SESSION_CONNECTED, {file_row("bob\u202egnp.exe", 0), file_row("plain.bin", 0)});
  {
    std::lock_guard lock(app().progress->label_mutex);
    app().progress->label = "cat\u202egnp.exe";
  }
  app().transfer_peer.set(TransferPeer{std::string("eve\u202egnp.exe"), std::nullopt, false});
  open();
  const struct {
    const char* shown;
    const char* raw;
  } cases[] = {
      {"Receiving from @eve\\u{202e}gnp.exe", "Receiving from @eve\u202egnp.exe"},
      {"bob\\u{202e}gnp.exe", "bob\u202egnp.exe"},
      {"cat\\u{202e}gnp.exe", "cat\u202egnp.exe"},
      {"plain.bin", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(shows(c.shown)) << c.shown;
    if (c.raw) EXPECT_FALSE(shows(c.raw)) << c.shown;
  }
}

TEST_F(ActivityTest, FinishedCardStaysAcrossPageSwitchesUntilDismissed) {
  receive(SESSION_FAILED);
  app().transfer.with([](SessionStatus& s) { s.status_text = "the sender went away"; });
  open();
  EXPECT_TRUE(has("common.dismiss"));
  EXPECT_TRUE(shows("Receiving files"));
  EXPECT_FALSE(shows("No transfer activity"));
  switch_page(app(), PAGE_SEND);
  f.run_frame();
  switch_page(app(), PAGE_RECEIVE);
  open();
  ASSERT_TRUE(has("common.dismiss"));
  ASSERT_TRUE(f.click("common.dismiss"));
  EXPECT_EQ(app().transfer_page, PAGE_NONE);
  const SessionStatus s = app().transfer.copy();
  EXPECT_EQ(s.state, SESSION_IDLE);
  EXPECT_EQ(s.status_text, "");
  f.run_frame();
  EXPECT_FALSE(has("common.dismiss"));
  EXPECT_TRUE(shows("No transfer activity"));
}

TEST_F(ActivityTest, StorageCancelOfAnUnknownIdChangesNothingAKnownOneRemovesItsRow) {
  auto& rows = app().storage->transfer_rows;
  // Each row's task waits until it is aborted.
  boost::asio::io_context io;
  for (std::uint64_t id : {7u, 8u, 9u}) {
    TransferRecord r;
    r.id = id;
    r.title = "file-" + std::to_string(id);
    r.connection_label = "backup";
    r.task = TagTask::spawn(io.get_executor(), []() -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }());
    rows.push_back(r);
  }
  io.poll();
  const TagTask eight = rows[1].task;
  open();
  EXPECT_FALSE(shows("No transfer activity"));
  EXPECT_TRUE(shows("Storages"));
  app().storage->status_message = "before";
  cancel_storage_transfer(app(), 42);
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(app().storage->status_message, "before");
  cancel_storage_transfer(app(), 8);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].id, 7u);
  EXPECT_EQ(rows[1].id, 9u);
  io.poll();
  EXPECT_TRUE(eight.finished());
  EXPECT_FALSE(rows[0].task.finished());
  EXPECT_EQ(app().storage->status_message, "Transfer canceled");
  rows.clear();  // their strands belong to `io`
}

// The page alone in its frames, so no other part of the window asks for one of its own; the app's
// clock stands still between frames, so a deadline is exactly 150 ms on.
TEST(ActivityRepaint, Every150MsOnlyWhileASessionOrAStorageTransferRuns) {
  for (const bool session : {true, false}) {
    SCOPED_TRACE(session ? "session" : "storage transfer");
    GuiFrames g;
    GuiApp& app = g.app();
    testing::RepaintRecorder repaints(app.repaint);
    const auto page = [](GuiApp& a, Frame& fr) { draw_activity_page(a, fr); };
    const auto owed = [&] { return repaints.deadline_from(g.clock().mono_now()); };
    g.run_frame_with(page);
    EXPECT_FALSE(owed().has_value());
    if (session) {
      app.transfer_page = PAGE_RECEIVE;
      app.transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTING; });
    } else {
      app.storage->transfer_rows.push_back(TransferRecord{});
    }
    g.run_frame_with(page);
    ASSERT_TRUE(owed().has_value());
    EXPECT_EQ(*owed(), ACTIVITY_REPAINT);
  }
}

}  // namespace
}  // namespace quarn::gui
