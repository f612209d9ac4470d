// The open connection's tuning row and a saved connection's "•••" menu on headless frames of the
// real application, with a local folder open: what busy greys, the drag's range, which progress text
// wins, the result in the chosen units, and the menu's two choices while transfers run or not.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include "gui/format/format.hpp"
#include "gui/pages/storage/storage_actions.hpp"
#include "gui/pages/storage/storage_view.hpp"
#include "gui/pages/switch_page.hpp"
#include "platform/ip_address.hpp"
#include "tests/support/gui/gui_frames.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

using testing::GuiFrames;

// Fixture for the tests that need an open connection. SetUp leaves one saved connection selected
// and open on a temporary folder with its settings section unfolded, and the tests then change the
// view's fields directly and run a frame to see what is drawn. Checks go through `app().items`, so
// a changed field shows there only after another frame.
class StorageTuningTest : public ::testing::Test {
 protected:
  // Builds the connected state by hand instead of pressing the connect button: it opens the client
  // itself and then fills in the fields. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    app().security_level = SecurityProfile::Standard;
    switch_page(app(), PAGE_CONNECTIONS);
    s3::Profile p;
    p.id = "c1";
    p.name = "folder";
    p.provider_id = "local-mount";
    p.bucket = folder_.path();
    v().saved_connections = {p};
    v().selected_id = "c1";
    // `get()` blocks this thread until the coroutine ends, so the runtime's executor has to be
    // driven by other threads.
    auto opened =
        boost::asio::co_spawn(app().runtime->executor(), s3::open_storage_client(p, ""), boost::asio::use_future).get();
    ASSERT_TRUE(opened) << opened.error().message;
    v().browse_generation = 5;
    // The id and the client belong together: with the id alone the page shows its summary instead
    // of the browser, and the click on the settings header below would find nothing.
    v().connected_id = "c1";
    v().open_client = std::move(*opened);
    frame();
    // The tuning controls live in the browser's "Connection settings", closed until opened.
    ASSERT_EQ(app().items.find("s3.parallel_value"), nullptr);
    ASSERT_TRUE(f.click("s3.connection_settings"));
    frame();
    ASSERT_NE(app().items.find("s3.parallel_value"), nullptr);
  }
  // The rate unit is set through a free function and not held by the fixture, so a test that chose
  // bytes would otherwise pass that choice on to the next test in the same process.
  void TearDown() override { set_rate_in_bytes(false); }
  GuiApp& app() { return f.app(); }
  StorageView& v() { return *app().storage; }
  void frame() { f.run_frame(); }
  bool shows(std::string_view text) { return app().items.has_text(text); }
  // Looks the item up among those of the last frame. A missing key records a failure but returns a
  // blank static item, so the caller carries on without a null pointer and its own checks then run
  // on empty values.
  const KitItem& item(std::string_view key) {
    const KitItem* found = app().items.find(key);
    EXPECT_NE(found, nullptr) << key;
    static const KitItem none;
    return found ? *found : none;
  }
  // Presses on the item and moves the pointer `dx` pixels sideways before letting go. Half a
  // second first, so a press soon after the last one is no double click (which types a value).
  void drag(std::string_view key, float dx) {
    f.run_frame(std::chrono::milliseconds(500));
    const KitItem& it = item(key);
    // The centre is copied into plain floats before more frames run, so the rest of the drag does
    // not depend on the reference into the item list.
    const float x = it.rect.x + it.rect.width / 2, y = it.rect.y + it.rect.height / 2;
    f.move_mouse(x, y);
    frame();
    f.mouse_button(true);
    frame();
    // The movement is split over four frames, so the widget sees a pull and not one jump. With
    // `dx` 40 the pointer stands 10, 20, 30 and 40 pixels from the start.
    for (int step = 1; step <= 4; ++step) {
      f.move_mouse(x + dx * static_cast<float>(step) / 4, y);
      frame();
    }
    f.mouse_button(false);
    frame();
  }
  // ASSERT leaves only this helper, not the calling test: after a missed click the frame is
  // skipped, the test is marked failed and its next lines still run.
  void click(std::string_view key) {
    ASSERT_TRUE(f.click(key)) << key;
    frame();
  }

  // Declared before `f`, so it is destroyed after it: the application with its open client is gone
  // before the folder is removed.
  quarn::testing::TempDir folder_{"quarn-storage-tuning"};
  GuiFrames f;
};

// Top to bottom: the path bar, the toolbar, the save-to line, the settings section with the tuning
// rows, the search row, the listing (here the empty folder), then the running transfer.
TEST_F(StorageTuningTest, TheConnectedBrowserStacksItsRowsInTheirOrder) {
  v().transfer_rows.emplace_back();
  // The id becomes the end of the row's cancel key, here "storage.transfer_cancel.1".
  v().transfer_rows.back().id = 1;
  v().transfer_rows.back().title = "Uploading a";
  frame();
  const char* order[] = {"storage.crumb.root",  "s3.upload_file",          "storage.save_to.path",
                         "s3.connection_settings", "s3.parallel_value",    "storage.multiconnect",
                         "storage_search",      "storage.empty.upload_file", "storage.transfer_cancel.1"};
  // Starting below zero lets a first row at y 0 pass. The comparison is strict, so two items at
  // the same height fail as well as two in the wrong order.
  float last = -1;
  for (const char* id : order) {
    SCOPED_TRACE(id);
    const KitItem& it = item(id);
    EXPECT_GT(it.rect.y, last);
    last = it.rect.y;
  }
  EXPECT_EQ(item("s3.connection_settings").label, "Connection settings");
  EXPECT_TRUE(shows("Save to:"));
  // Closed again, the section keeps only its header.
  click("s3.connection_settings");
  EXPECT_EQ(app().items.find("s3.parallel_value"), nullptr);
  EXPECT_EQ(app().items.find("storage.multiconnect"), nullptr);
  EXPECT_NE(app().items.find("storage_search"), nullptr);
  v().transfer_rows.clear();
}

// The browser shows only while the open connection can be handed to a task; otherwise the opening
// notice or the summary, with the transfers under them unless the connection counts as open.
TEST_F(StorageTuningTest, AnOpenConnectionThatCannotBeHandedOutShowsNoBrowserNorTransfers) {
  // Kept because three of the cases reset `open_client`; the loop puts this copy back after each
  // of them.
  const s3::StorageClient client = *v().open_client;
  v().transfer_rows.emplace_back();
  v().transfer_rows.back().id = 1;
  v().transfer_rows.back().title = "Uploading a";
  // Each case changes the settled state and lists what the next frame must show. Exactly one of
  // browser, notice and summary is expected in a case, while `transfers` is judged separately.
  struct Case {
    const char* what;
    std::function<void(StorageView&)> set;
    bool browser, notice, summary, transfers;
  };
  // The two "being opened" cases show what decides about the transfers. Both draw the notice, but
  // with `connected_id` still "c1" the transfer row is hidden, and with it reset the row appears.
  const Case cases[] = {
      {"open and settled", [](StorageView&) {}, true, false, false, true},
      {"open while it is opened again",
       [](StorageView& s) {
         s.connecting_id = "c1";
         s.connect_busy = true;
       },
       false, true, false, false},
      {"open without its client", [](StorageView& s) { s.open_client.reset(); }, false, false, true, false},
      {"closed",
       [](StorageView& s) {
         s.open_client.reset();
         s.connected_id.reset();
       },
       false, false, true, true},
      {"closed while being opened",
       [](StorageView& s) {
         s.open_client.reset();
         s.connected_id.reset();
         s.connecting_id = "c1";
         s.connect_busy = true;
       },
       false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.set(v());
    frame();
    EXPECT_EQ(app().items.find("storage_search") != nullptr, c.browser);
    EXPECT_EQ(shows("Opening this storage connection\xE2\x80\xA6"), c.notice);
    EXPECT_EQ(shows("Not connected"), c.summary);
    EXPECT_EQ(app().items.find("storage.transfer_cancel.1") != nullptr, c.transfers);
    // Restores the four fields the cases touch, so each case starts from the open and settled
    // state and does not inherit the one before.
    v().connected_id = "c1";
    v().open_client = client;
    v().connecting_id.reset();
    v().connect_busy = false;
  }
  v().transfer_rows.clear();
}

// The page and the editor scroll in areas of their own: the page's position stays while the
// editor takes the pane and is there again when it closes.
TEST_F(StorageTuningTest, ThePageKeepsItsScrollWhileTheEditorShows) {
  // Four rows make the page taller than its area. Without enough content the wheel would move
  // nothing, which the ASSERT_LT below would report.
  for (std::uint64_t id = 1; id <= 4; ++id) {
    v().transfer_rows.emplace_back();
    v().transfer_rows.back().id = id;
    v().transfer_rows.back().title = "Uploading " + std::to_string(id);
  }
  frame();
  const float top = item("storage_search").rect.y;
  const KitItem& header = item("s3.connection_settings");
  // ImGui sends the wheel to the area under the pointer, so the pointer must rest on the page, and
  // a frame must see it there, before the wheel turns.
  f.move_mouse(header.rect.x + 40, header.rect.y + header.rect.height / 2);
  frame();
  // A negative value scrolls down, which moves the content up and makes the search row's y
  // smaller. ImGui clears the wheel at the end of a frame, so the second frame runs with it at
  // rest and the position read afterwards has settled.
  ImGui::GetIO().MouseWheel = -4;
  frame();
  frame();
  const float scrolled = item("storage_search").rect.y;
  ASSERT_LT(scrolled, top) << "the page scrolls";
  const StorageSite site{app().runtime->executor(), app().repaint};
  run_storage_action(v(), sa::EditConnection{0}, site);
  frame();
  ASSERT_TRUE(v().editor_form);
  EXPECT_EQ(app().items.find("storage_search"), nullptr);
  run_storage_action(v(), sa::CloseEditor{}, site);
  frame();
  EXPECT_FALSE(v().editor_form);
  // Compared without tolerance: the position has to come back exactly, not merely close to where
  // it was.
  EXPECT_EQ(item("storage_search").rect.y, scrolled);
  v().transfer_rows.clear();
}

// Each busy flag is raised alone, so a control that ignores one of them is named by the trace. The
// second half pulls the field far past both ends to check its limits.
TEST_F(StorageTuningTest, BusyGreysTheMeasurementsButNotTheDrag) {
  EXPECT_TRUE(item("s3.auto").enabled);
  EXPECT_TRUE(item("s3.speedtest").enabled);
  struct Case {
    const char* what;
    // A pointer to member lets one loop body set and clear a different flag of the view in each
    // case.
    bool StorageView::*flag;
  };
  const Case cases[] = {{"listing", &StorageView::listing_busy},
                        {"file operation", &StorageView::op_busy},
                        {"upload check", &StorageView::upload_check_busy}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v().*c.flag = true;
    frame();
    EXPECT_FALSE(item("s3.auto").enabled);
    EXPECT_FALSE(item("s3.speedtest").enabled);
    EXPECT_TRUE(item("s3.parallel_value").enabled);
    // The value is put back after the drag. Otherwise the drags would add up over the cases, and
    // one starting at the upper limit of 32 could not raise the value any more.
    const std::uint32_t before = v().parallelism;
    drag("s3.parallel_value", 40);
    EXPECT_GT(v().parallelism, before);
    v().parallelism = before;
    v().*c.flag = false;
  }
  frame();
  // The field stays within 1..32 however far it is pulled.
  drag("s3.parallel_value", 2000);
  EXPECT_EQ(v().parallelism, 32u);
  // The label is checked beside the field because it is the drawn text: the limit must reach the
  // screen as well as the stored number.
  EXPECT_EQ(item("s3.parallel_value").label, "32");
  drag("s3.parallel_value", -2000);
  EXPECT_EQ(v().parallelism, 1u);
}

// Sets the flags and the result directly, with no measurement running, so both progress texts can
// be asked for at once, which decides their precedence.
TEST_F(StorageTuningTest, TuningBeatsTestingAndTheResultFollowsTheUnits) {
  // Nothing measured and nothing running: nothing after the buttons.
  EXPECT_FALSE(shows("tuning\xE2\x80\xA6"));
  EXPECT_FALSE(shows("testing\xE2\x80\xA6"));
  // Searches every drawn text for the arrow that begins the result line, so a result with any
  // numbers would be caught.
  for (const std::string& t : app().items.texts()) EXPECT_EQ(t.find("\xE2\x86\x91 "), std::string::npos) << t;

  // Upload 12.5e6 and download 3e6 bytes per second, with a probe of 16u << 20 = 16777216 bytes.
  // The two rates differ, so swapping them on screen would fail the check below.
  v().speed_result = SpeedResult{12.5e6, 3e6, 16u << 20};
  v().speedtest_busy = v().autotune_busy = true;
  frame();
  EXPECT_TRUE(shows("tuning\xE2\x80\xA6"));
  EXPECT_FALSE(shows("testing\xE2\x80\xA6"));
  v().autotune_busy = false;
  frame();
  EXPECT_TRUE(shows("testing\xE2\x80\xA6"));
  EXPECT_FALSE(shows("tuning\xE2\x80\xA6"));
  v().speedtest_busy = false;

  // Going to bytes and back shows that the text is formed anew when drawn: the stored result stays
  // the same and only the unit changes.
  for (bool bytes : {false, true, false}) {
    SCOPED_TRACE(bytes);
    set_rate_in_bytes(bytes);
    frame();
    EXPECT_TRUE(shows("\xE2\x86\x91 " + format_rate(12.5e6) + "   \xE2\x86\x93 " + format_rate(3e6)));
  }
  // The loop ended with bytes off, so this looks at the bit form, which has no "/s"; the byte form
  // after it does.
  EXPECT_EQ(format_rate(12.5e6).find("/s"), std::string::npos);
  set_rate_in_bytes(true);
  EXPECT_NE(format_rate(12.5e6).find("/s"), std::string::npos);
}

// Here the buttons start real work on the temporary folder. The test alternates between drawing a
// frame and waiting for a task to post a repaint.
TEST_F(StorageTuningTest, TheButtonsRunTheirMeasurementOnTheOpenFolder) {
  // Has to exist before the first click, so that the posts of the task started by it are counted.
  testing::RepaintRecorder recorder(app().repaint);
  auto until = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      // The count is read before the frame. A post arriving while the frame is drawn or `done` is
      // checked is then newer than `seen`, and the wait returns at once instead of missing it.
      const auto seen = recorder.posts();
      frame();
      if (done()) return true;
      // A minute without a post ends the wait with false, as do 2000 frames, so a stuck task fails
      // the test instead of hanging it.
      if (!recorder.wait_for_post_after(seen, std::chrono::seconds(60))) return false;
    }
    return false;
  };
  click("s3.speedtest");
  // Relies on the click having already raised the busy flag. If it were still down, the wait would
  // end on its first frame and the missing result would fail the next check.
  ASSERT_TRUE(until([&] { return !v().speedtest_busy; }));
  ASSERT_TRUE(v().speed_result) << v().error_message.value_or("");
  EXPECT_EQ(v().speed_result->probe_bytes, 16u << 20);
  EXPECT_TRUE(shows("\xE2\x86\x91 " + format_rate(v().speed_result->upload_bytes_per_sec) + "   \xE2\x86\x93 " +
                    format_rate(v().speed_result->download_bytes_per_sec)));
  click("s3.auto");
  ASSERT_TRUE(until([&] { return !v().autotune_busy; }));
  // Only the start of the message is compared, since the chosen number depends on the measurement.
  // A missing message counts as empty and fails, printing the error text.
  EXPECT_TRUE(v().status_message.value_or("").starts_with("Autotune \xE2\x86\x92 parallel ")) << v().error_message.value_or("");
  // Neither probe stays in the folder.
  EXPECT_TRUE(std::filesystem::is_empty(folder_.path()));
}

TEST_F(StorageTuningTest, TheConnectionMenuEditsAndRemovesOnlyWithoutTransfers) {
  click("storage.connection_menu");
  EXPECT_TRUE(item("common.edit").enabled);
  EXPECT_TRUE(item("s3.remove_integration").enabled);
  EXPECT_EQ(item("s3.remove_integration").label, "Remove");
  click("s3.remove_integration");
  // Choosing Remove only marks the connection as pending. The test cancels that, so the menu can
  // be opened again for the edit choice.
  EXPECT_EQ(v().pending_removal_id, "c1");
  run_storage_action(v(), sa::CancelRemoveConnection{}, {app().runtime->executor(), app().repaint});
  frame();

  click("storage.connection_menu");
  click("common.edit");
  ASSERT_TRUE(v().editor_form);
  EXPECT_EQ(v().editor_form->original_id, "c1");
  run_storage_action(v(), sa::CloseEditor{}, {app().runtime->executor(), app().repaint});
  frame();

  // A running transfer: both greyed, and the pointer on one says why.
  v().transfer_rows.emplace_back();
  v().transfer_rows.back().id = 1;
  v().transfer_rows.back().title = "Uploading a";
  frame();
  click("storage.connection_menu");
  EXPECT_FALSE(item("common.edit").enabled);
  EXPECT_FALSE(item("s3.remove_integration").enabled);
  // The pointer goes to the centre of the greyed item, since the explanation must appear even
  // though the item cannot be clicked.
  const KitItem& edit = item("common.edit");
  f.move_mouse(edit.rect.x + edit.rect.width / 2, edit.rect.y + edit.rect.height / 2);
  frame();
  EXPECT_TRUE(shows("Finish or cancel active transfers before changing stored items."));
  v().transfer_rows.clear();
}

}  // namespace
}  // namespace quarn::gui

namespace quarn::gui {
namespace {

// The page around the open connection: the list column, the right-hand pane and its headings.
class StoragePageFrameTest : public ::testing::Test {
 protected:
  // Opens no client and saves no connection: each test fills in the saved list, the selection and
  // the busy flags it needs, then draws a frame.
  void SetUp() override {
    app().security_level = SecurityProfile::Standard;
    switch_page(app(), PAGE_CONNECTIONS);
    frame();
  }
  GuiApp& app() { return f.app(); }
  StorageView& v() { return *app().storage; }
  void frame() { f.run_frame(); }
  bool shows(std::string_view text) { return app().items.has_text(text); }
  StorageSite site() { return {app().runtime->executor(), app().repaint}; }

  GuiFrames f;
};

// A connection whose provider id matches no known provider, so the page has to fall back to a
// general name. Tests select it by its id "u1".
s3::Profile unknown_provider() {
  s3::Profile p;
  p.id = "u1";
  p.name = "odd one";
  p.provider_id = "no-such-provider";
  p.bucket = "pail";
  return p;
}

TEST_F(StoragePageFrameTest, WithoutIntegrationsTheListSaysSoAndNothingIsSelected) {
  v().saved_connections.clear();
  v().selected_id.reset();
  frame();
  EXPECT_TRUE(shows("No integrations yet. Click \xE2\x80\x9CNew integration\xE2\x80\x9D to connect an Amazon S3, MinIO, "
                    "or other S3-compatible bucket."));
  EXPECT_TRUE(shows("Select an integration"));
  ASSERT_NE(app().items.find("s3.new_integration_button"), nullptr);
  EXPECT_TRUE(app().items.find("s3.new_integration_button")->enabled);

  // The editor takes the pane, and no second one can be asked for meanwhile.
  run_storage_action(v(), sa::NewConnection{}, site());
  frame();
  EXPECT_FALSE(app().items.find("s3.new_integration_button")->enabled);
  EXPECT_FALSE(shows("Select an integration"));
  EXPECT_NE(app().items.find("##s3.field.name"), nullptr);
}

// The fold and unfold buttons replace each other, so at each step one key must be present and the
// other absent, in line with `connections_collapsed`.
TEST_F(StoragePageFrameTest, TheListFoldsToOneButtonAndUnfolds) {
  v().saved_connections = {unknown_provider()};
  v().selected_id = "u1";
  frame();
  // An unknown provider is named as plain S3.
  EXPECT_TRUE(shows("odd one"));
  EXPECT_TRUE(shows("S3 \xC2\xB7 pail"));
  ASSERT_TRUE(f.click("storage.fold_list"));
  frame();
  EXPECT_TRUE(v().connections_collapsed);
  EXPECT_EQ(app().items.find("storage.fold_list"), nullptr);
  ASSERT_NE(app().items.find("storage.unfold_list"), nullptr);
  EXPECT_FALSE(shows("Integrations"));
  ASSERT_TRUE(f.click("storage.unfold_list"));
  frame();
  EXPECT_FALSE(v().connections_collapsed);
  EXPECT_NE(app().items.find("storage.fold_list"), nullptr);
  EXPECT_TRUE(shows("Integrations"));
}

TEST_F(StoragePageFrameTest, ARemovalOfAnUnknownProviderNamesItS3) {
  v().saved_connections = {unknown_provider()};
  v().selected_id = "u1";
  // Setting the id is enough to draw the confirmation, so the menu is not needed here.
  v().pending_removal_id = "u1";
  frame();
  EXPECT_TRUE(shows("S3 \xC2\xB7 pail"));
  EXPECT_NE(app().items.find("s3.remove_integration_confirm"), nullptr);
}

TEST_F(StoragePageFrameTest, AConnectionBeingOpenedShowsItsNoticeWithCancel) {
  // As a connect leaves the page while its task runs.
  v().saved_connections = {unknown_provider()};
  v().selected_id = v().connecting_id = "u1";
  v().connect_busy = true;
  frame();
  EXPECT_TRUE(shows("Opening this storage connection\xE2\x80\xA6"));
  EXPECT_TRUE(shows("File actions are unavailable until the connection is ready."));
  // No task stands behind the flags, so this checks only the page's side of cancelling: the id is
  // cleared and the notice goes.
  ASSERT_TRUE(f.click("storage.switch_cancel"));
  frame();
  EXPECT_FALSE(v().connecting_id);
  EXPECT_FALSE(shows("Opening this storage connection\xE2\x80\xA6"));
}

}  // namespace
}  // namespace quarn::gui

namespace quarn::gui {
namespace {

// The parse result is dereferenced unchecked, so `ip` must be a valid literal address. `reachable`
// is fixed to true, leaving `up` as the only reason of the two to leave an interface out.
NetInterface iface(std::string name, const char* ip, bool up = true) {
  NetInterface i;
  i.name = std::move(name);
  i.ip = *IpAddress::parse(ip);
  i.reachable = true;
  i.up = up;
  return i;
}

TEST_F(StorageTuningTest, TheInterfaceListOffersOneAddressPerUplinkAndTicksOnlyTheChosen) {
  v().multiconnect = true;
  struct Case {
    const char* what;
    std::vector<NetInterface> interfaces;
    std::vector<std::string> shown, hidden;
  };
  const Case cases[] = {
      {"only IPv6", {iface("eth0", "2001:db8::1"), iface("wlan0", "2001:db8::2"), iface("down0", "2001:db8::3", false)},
       {"eth0  2001:db8::1", "wlan0  2001:db8::2"}, {"down0  2001:db8::3"}},
      {"IPv4 beside IPv6", {iface("eth0", "192.0.2.10"), iface("eth0", "2001:db8::1"), iface("wg0", "2001:db8::9")},
       {"eth0  192.0.2.10", "wg0  2001:db8::9"}, {"eth0  2001:db8::1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v().bond_interfaces = c.interfaces;
    v().bind_addresses.clear();
    frame();
    for (const std::string& s : c.shown) EXPECT_TRUE(shows(s)) << s;
    for (const std::string& s : c.hidden) EXPECT_FALSE(shows(s)) << s;
    EXPECT_TRUE(shows("0 interface(s) selected"));
  }
  // Nothing chosen means nothing ticked; one tick chooses that address alone.
  ASSERT_TRUE(f.click("iface.192.0.2.10"));
  frame();
  EXPECT_EQ(v().bind_addresses, std::vector<std::string>{"192.0.2.10"});
  EXPECT_TRUE(shows("1 interface(s) selected"));
  // An entry that matches no offered interface must not raise the count, which stays at 1.
  // Unticking then removes just the address clicked and leaves this entry in the list.
  v().bind_addresses.push_back("not an address");
  frame();
  EXPECT_TRUE(shows("1 interface(s) selected"));
  ASSERT_TRUE(f.click("iface.192.0.2.10"));
  frame();
  EXPECT_EQ(v().bind_addresses, std::vector<std::string>{"not an address"});
}

}  // namespace
}  // namespace quarn::gui
