/*
 * Checks what a GUI frame derives from the app's state: the status snapshot, the wish for a
 * further frame, the colours and the debug files. The snapshot and clear colour tests call one
 * function on a bare GuiApp; the rest drive GuiFrames, where a change made through app() or
 * frame() is checked after the next run_frame. Repaint tests tell two signals apart: a post, which
 * wakes the loop at once, and a deadline, which lets it sleep until then. A RepaintRecorder is
 * therefore set up before the action whose posts are to be counted.
 */
#include "gui/app/layout.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>
#include <imgui.h>

#include "core/env.hpp"
#include "core/local_file.hpp"
#include "gui/app/debug_output.hpp"
#include "gui/app/palette_step.hpp"
#include "gui/widgets/palette.hpp"
#include "tests/support/gui/gui_frames.hpp"

namespace quarn::gui {
namespace {

using namespace std::chrono_literals;
using testing::GuiFrames;
using testing::RepaintRecorder;

// The address is dereferenced straight from the parse, so ip must be a valid literal. Each
// interface gets index 1, so a test must tell them apart by name or address.
NetInterface iface(const char* name, const char* ip, bool reachable, bool is_virtual, bool up = true) {
  return NetInterface{
      .index = 1, .name = name, .ip = *IpAddress::parse(ip), .reachable = reachable, .is_virtual = is_virtual, .up = up};
}

// Links reported by the session come first: two of them give 2 whatever the settings say. With
// none reported, multiconnect counts the selected addresses that belong to a usable interface, and
// the result does not fall below 1.
TEST(StatusSnapshot, CountsLinks) {
  struct Case {
    const char* name;
    std::vector<LinkRate> links;
    bool multiconnect;
    std::vector<std::string> selected;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"two links, multiconnect off", {{"eth0", 1}, {"wlan0", 2}}, false, {}, 2},
      {"two links win over the selection", {{"eth0", 1}, {"wlan0", 2}}, true, {"10.0.0.5"}, 2},
      {"two of three selected usable", {}, true, {"192.168.1.20", "10.0.0.5", "172.17.0.1"}, 2},
      {"none of them present", {}, true, {"192.168.9.9", "10.9.9.9"}, 1},
      {"loopback and link-local do not count", {}, true, {"127.0.0.1", "169.254.3.4"}, 1},
      {"an interface that is down does not count", {}, true, {"192.168.1.20", "10.0.0.5", "10.1.0.9"}, 2},
      {"multiconnect off", {}, false, {"192.168.1.20", "10.0.0.5"}, 1},
      {"nothing selected", {}, true, {}, 1},
  };
  GuiApp app;
  // The first two entries alone are reachable, physical and up; the others each miss one of these.
  // eth0 appears twice with different addresses, so a selection has to be matched by address and
  // not by name.
  app.interfaces = {iface("wlan0", "192.168.1.20", true, false), iface("eth0", "10.0.0.5", true, false),
                    iface("docker0", "172.17.0.1", true, true), iface("lo", "127.0.0.1", false, false),
                    iface("eth0", "169.254.3.4", false, false), iface("eth1", "10.1.0.9", true, false, false)};
  // One app serves all the cases, so both settings are written each time and nothing carries over
  // from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.settings.multiconnect = c.multiconnect;
    app.settings.selected_ifaces = c.selected;
    SessionStatus status;
    status.links = c.links;
    EXPECT_EQ(build_status_snapshot(app, status).link_count, c.expected);
  }
}

// There is a single rate meter for both directions. The snapshot puts its value on the down or the
// up side by transfer_page, falls back to the page on view when that is PAGE_NONE, and reports 0
// both ways until the session is connected.
TEST(StatusSnapshot, RatesGoToTheTransfersSide) {
  struct Case {
    const char* name;
    std::uint8_t state;
    std::uint8_t transfer_page;
    std::uint8_t page;
    double down, up;
  };
  const double rate = 5e6;
  // In the first three cases the page on view is the opposite of the transfer's page, so a
  // snapshot that went by the visible page would put 5e6 on the wrong side.
  for (const Case& c : {Case{"receiving, connected", SESSION_CONNECTED, PAGE_RECEIVE, PAGE_SEND, rate, 0},
                        Case{"receiving, connecting", SESSION_CONNECTING, PAGE_RECEIVE, PAGE_SEND, 0, 0},
                        Case{"sending, connected", SESSION_CONNECTED, PAGE_SEND, PAGE_RECEIVE, 0, rate},
                        Case{"no transfer page: the current page", SESSION_CONNECTED, PAGE_NONE, PAGE_RECEIVE, rate, 0}}) {
    SCOPED_TRACE(c.name);
    GuiApp app;
    app.rate_meter.rate_ewma = rate;
    app.transfer_page = c.transfer_page;
    app.page = c.page;
    SessionStatus status;
    status.state = c.state;
    const StatusSnapshot s = build_status_snapshot(app, status);
    EXPECT_EQ(s.down_rate, c.down);
    EXPECT_EQ(s.up_rate, c.up);
  }
}

TEST(Repaint, AnIdleWindowAsksForNoFrameWhileTheMouseRests) {
  GuiFrames frames;
  RepaintRecorder recorder(frames.app().repaint);
  frames.move_mouse(600, 400);
  // The mouse move is input and may need frames to settle, but none of them may post. With no
  // deadline left either, the loop can sleep until something happens.
  frames.settle(5);
  EXPECT_EQ(recorder.posts(), 0u);
  EXPECT_EQ(recorder.deadline_from(frames.clock().mono_now()), std::nullopt);
}

// A popup measures itself hidden on its first frame: opened by a click that ended between two
// frames of an idle window, it asks for the frame that shows it, and then for no more.
TEST(Repaint, APopupOpenedOnAnIdleWindowAsksForTheFrameThatShowsIt) {
  GuiFrames frames;
  // With a security level set, no first-run dialog lies over the sidebar and takes the click.
  frames.app().security_level = SecurityProfile::Standard;
  frames.settle(3);
  RepaintRecorder recorder(frames.app().repaint);
  // Items describe the frame last drawn, so the chip's rectangle is read here, before another
  // frame runs.
  const KitItem* chip = frames.app().items.find("sidebar.account");
  ASSERT_NE(chip, nullptr);
  frames.move_mouse(chip->rect.x + chip->rect.width / 2, chip->rect.y + chip->rect.height / 2);
  // Move, press and release go in one after another with a frame between them, so the chip is
  // already hovered when the button goes down.
  frames.run_frame();
  frames.mouse_button(true);
  frames.run_frame();
  frames.mouse_button(false);
  // Taken after the hover and press frames, so that a post they made cannot pass for the popup's
  // own.
  const std::uint64_t before = recorder.posts();
  frames.run_frame();  // the release: the popup opens, hidden
  ASSERT_NE(frames.app().items.find("settings.sign_in"), nullptr);
  EXPECT_GT(recorder.posts(), before);
  const std::uint64_t shown = recorder.posts();
  // The first of these frames shows the popup, the second would reveal a popup that keeps asking.
  // The count must stay where the opening left it.
  frames.run_frame();
  frames.run_frame();
  EXPECT_NE(frames.app().items.find("settings.sign_in"), nullptr);
  EXPECT_EQ(recorder.posts(), shown);
}

// Work in progress changes what is shown without any input, so the frame sets a deadline 150 ms
// ahead to refresh it.
TEST(Repaint, ATransferOrHashingAsksForAFrameIn150Ms) {
  struct Case {
    const char* name;
    void (*busy)(GuiApp&);
  };
  for (const Case& c : {Case{"transfer connecting",
                             [](GuiApp& app) { app.transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTING; }); }},
                        Case{"transfer connected",
                             [](GuiApp& app) { app.transfer.with([](SessionStatus& s) { s.state = SESSION_CONNECTED; }); }},
                        Case{"a file being hashed",
                             [](GuiApp& app) {
                               // The entries are guarded by this mutex. The lock ends with the
                               // lambda, before the frame that has to look at the same entries.
                               std::lock_guard lock(app.send_catalog->entries_mutex);
                               // This entry has an ETA cell and no error, which counts as being
                               // hashed even though the cell still holds -1. The failed entry
                               // further down has an error and no ETA cell, and gives no deadline.
                               app.send_catalog->catalog_entries.push_back(PendingEntry{
                                   .key = 1, .name = "a.bin", .rel_path = "a.bin", .size = 10,
                                   .hash_eta_ms = std::make_shared<std::atomic<std::int64_t>>(-1)});
                             }},
                        Case{"the firewall being read",
                             [](GuiApp& app) { app.firewall_state.with([](FirewallState& f) { f.checked = false; }); }}}) {
    SCOPED_TRACE(c.name);
    // New frames for each case, so a deadline can come from nothing but that case's own state.
    GuiFrames frames;
    RepaintRecorder recorder(frames.app().repaint);
    c.busy(frames.app());
    frames.run_frame();
    EXPECT_EQ(recorder.deadline_from(frames.clock().mono_now()), 150ms);
    // Asked of the loop's deadline, never as an immediate post that would spin the loop.
    EXPECT_EQ(recorder.posts(), 0u);
  }
  // A file whose hashing failed is not being hashed.
  GuiFrames frames;
  RepaintRecorder recorder(frames.app().repaint);
  {
    // The inner block releases the lock before run_frame is called.
    std::lock_guard lock(frames.app().send_catalog->entries_mutex);
    frames.app().send_catalog->catalog_entries.push_back(PendingEntry{.key = 1, .name = "b", .error = "unreadable"});
  }
  frames.run_frame();
  EXPECT_EQ(recorder.deadline_from(frames.clock().mono_now()), std::nullopt);
}

// Covers the path from a background task to the screen: the task writes the shared cell, asks for
// a repaint, and the next frame brings the cell's content into app.status.
TEST(Repaint, ATaskFillingACellWithNoInputIsShownByTheNextFrame) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  RepaintRecorder recorder(app.repaint);
  frames.settle();
  ASSERT_EQ(app.status.link_count, 1u);
  // Read before the task is queued: it may run at once on another thread, and a count taken later
  // could already include its post, leaving the wait with nothing to see.
  const std::uint64_t seen = recorder.posts();
  // The task holds only what it was given: the cell and the repaint handle.
  boost::asio::post(app.runtime->executor(), [cell = app.transfer, repaint = app.repaint] {
    // State and links change within one with() call, so they belong to a single update of the
    // cell.
    cell.with([](SessionStatus& s) {
      s.state = SESSION_CONNECTED;
      s.links = {{"eth0", 1e6}, {"wlan0", 2e6}};
    });
    // Requested after the cell is written. The other way round, the frame it wakes could run too
    // early and still find the old state.
    repaint.request();
  });
  // Without this wait the frame below could run before the task did.
  ASSERT_TRUE(recorder.wait_for_post_after(seen));
  frames.run_frame();
  EXPECT_EQ(app.status.state, SESSION_CONNECTED);
  EXPECT_EQ(app.status.link_count, 2u);
}

TEST(Palette, FollowsTheThemeSettingAndTheDesktop) {
  GuiFrames frames;
  GuiApp& app = frames.app();
  auto window_fill = [] { return ImGui::GetStyle().Colors[ImGuiCol_WindowBg]; };
  // Compares the live ImGui style with the palette, so it also catches a palette that was chosen
  // but not applied. Palette channels are bytes and ImGui's are floats from 0 to 1, hence the
  // division by 255; red stands for the whole colour.
  auto expect_style = [&](bool dark) {
    const Rgba want = palette_for(dark).window_fill;
    EXPECT_FLOAT_EQ(window_fill().x, want.r / 255.0f);
    EXPECT_EQ(current_palette().dark, dark);
  };

  // "Dark" is not "dark": the desktop decides.
  app.settings.theme = "Dark";
  // The desktop is light here, so a comparison that ignored case would turn the palette dark and
  // fail.
  frames.frame().system_theme = SystemTheme::Light;
  frames.run_frame();
  EXPECT_FALSE(app.dark_palette);
  expect_style(false);
  app.settings.theme = "dark";
  frames.run_frame();
  EXPECT_TRUE(app.dark_palette);
  expect_style(true);
  app.settings.theme = "light";
  // The desktop is set against the explicit setting, which must win.
  frames.frame().system_theme = SystemTheme::Dark;
  frames.run_frame();
  EXPECT_FALSE(app.dark_palette);

  // Following the desktop: a live switch shows in the next frame, an unknown preference keeps it.
  app.settings.theme = "auto";
  frames.frame().system_theme = SystemTheme::Light;
  frames.run_frame();
  EXPECT_FALSE(app.dark_palette);
  frames.frame().system_theme = SystemTheme::Dark;
  frames.run_frame();
  EXPECT_TRUE(app.dark_palette);
  expect_style(true);
  // The palette is dark at this point, so falling back to a light default on Unknown would show.
  frames.frame().system_theme = SystemTheme::Unknown;
  frames.run_frame();
  EXPECT_TRUE(app.dark_palette);
  expect_style(true);
}

TEST(Palette, ClearColourIsThePanelFillInLinearLight) {
  GuiApp app;
  app.dark_palette = true;
  const auto dark = clear_colour(app);
  // 0.0144 is channel value 32 in linear light: ((32/255 + 0.055) / 1.055)^2.4 = 0.01444. The
  // tolerance excludes the neighbours, as 31 gives 0.0137 and 33 gives 0.0152.
  EXPECT_NEAR(dark[0], 0.0144, 0.0001);
  EXPECT_NEAR(dark[1], 0.0144, 0.0001);
  EXPECT_NEAR(dark[2], 0.0144, 0.0001);
  EXPECT_EQ(dark[3], 1.0f);
  app.dark_palette = false;
  const auto light = clear_colour(app);
  // The expected values come from srgb_to_linear itself, so these lines check which colour is
  // used; the curve is checked below.
  EXPECT_NEAR(light[0], srgb_to_linear(243), 1e-6);
  EXPECT_NEAR(light[2], srgb_to_linear(251), 1e-6);
  // Both branches of the sRGB curve.
  EXPECT_NEAR(srgb_to_linear(10), 10 / 3294.6, 1e-7);
  // The 10 above is the last byte on the straight part of the curve: 10/255 = 0.0392 lies under
  // 0.04045, and 255 × 12.92 = 3294.6. 255 takes the power branch and must end at 1.
  EXPECT_NEAR(srgb_to_linear(255), 1.0, 1e-6);
}

// Each frame writes its number; items.json is written again only by a frame whose items, labels
// or window position changed, so a window that settles input or repaints a spinner does not
// rewrite (and flush) the same file every frame.
TEST(DebugOutput, ItemsJsonIsWrittenOnlyWhenItChanges) {
  // The process id keeps parallel runs apart. Ids get reused, so a directory left by an earlier
  // run is removed first.
  const auto dir = std::filesystem::path(::testing::TempDir()) / ("gui-debug-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EnvOverride env{{"QUARN_GUI_DEBUG_DIR", dir.string()}};
  const auto items = dir / "items.json";
  const auto frame_file = [&] { return read_whole_file(dir / "frame").value_or(""); };
  const auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    // Masks off the file type bits. A file that cannot be examined gives 0, which fails the
    // comparison with 0600.
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0u;
  };
  GuiFrames frames;
  frames.frame().inner = ScreenRect{{40, 60}, {1280, 940}};
  frames.settle(3);
  const auto first = read_whole_file(items);
  ASSERT_TRUE(first.has_value());
  EXPECT_NE(first->find("\"window\":{\"x\":40"), std::string::npos) << *first;
  EXPECT_NE(first->find("\"id\":\"sidebar.account\""), std::string::npos) << *first;
  EXPECT_EQ(mode(items), 0600u);
  EXPECT_EQ(mode(dir / "frame"), 0600u);
  const std::uint64_t settled = frames.app().frame_number;
  EXPECT_EQ(frame_file(), std::to_string(settled) + "\n");

  // Unchanged frames: the number moves on, the file is not written again.
  std::filesystem::remove(items);
  frames.run_frame();
  frames.run_frame();
  EXPECT_EQ(frame_file(), std::to_string(settled + 2) + "\n");
  EXPECT_FALSE(std::filesystem::exists(items));

  // The window moved: the next frame writes it, with its own number.
  frames.frame().inner = ScreenRect{{52, 60}, {1280, 940}};
  frames.run_frame();
  auto moved = read_whole_file(items);
  ASSERT_TRUE(moved.has_value());
  // Two unchanged frames and this one make settled + 3. The number in items.json is thus that of
  // the frame that wrote it, and can lag behind the frame file.
  EXPECT_TRUE(moved->starts_with("{\"frame\":" + std::to_string(settled + 3) + ",\"window\":{\"x\":52"))
      << *moved;
  // A label changed: written again.
  std::filesystem::remove(items);
  // Flipped rather than set, so that it is a change whatever the value was.
  frames.app().show_start = !frames.app().show_start;
  frames.run_frame();
  EXPECT_TRUE(std::filesystem::exists(items));

  // No temporary file is left beside them.
  int files = 0;
  // The two are items.json and frame; a leftover from writing either would make it 3.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++files;
  EXPECT_EQ(files, 2);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quarn::gui
