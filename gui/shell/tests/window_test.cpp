// The real program under a private X server: its window's size, minimum, icon, geometry kept
// between runs, a second instance, shots and a clean close.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "gui/launch/app_icon.hpp"
#include "tests/support/build_paths.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::gui {
namespace {

using testing::GuiOptions;
using testing::GuiProc;
using testing::XvfbDisplay;

std::string ini_path(const GuiProc& gui) { return gui.home() + "/.local/share/quarn/gui_window.ini"; }

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(x.ok()) << x.error(); }
  XvfbDisplay x;
};

TEST_F(WindowTest, OpensAt1280x940AndHoldsItsMinimum) {
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x);
  const auto first = gui.shot("start.png");
  ASSERT_TRUE(first) << gui.log();
  EXPECT_EQ(first->width, 1280);
  EXPECT_EQ(first->height, 940);
  auto g = gui.window_geometry();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->width, 1280);
  EXPECT_EQ(g->height, 940);

  // No window manager runs here, so the program itself must put the minimum back.
  const auto w = gui.window();
  ASSERT_TRUE(w);
  for (auto [width, height] : {std::pair{600, 400}, {1000, 300}, {700, 800}}) {
    ASSERT_TRUE(x.resize(*w, width, height));
    const int want_w = std::max(width, 900), want_h = std::max(height, 600);
    EXPECT_TRUE(gui.wait_until([&] {
      const auto now = gui.window_geometry();
      return now && now->width == want_w && now->height == want_h;
    })) << width << "x" << height;
  }
  ASSERT_TRUE(x.resize(*w, 900, 600));
  std::optional<testing::PngImage> small;
  ASSERT_TRUE(gui.wait_until([&] {
    small = gui.shot("small.png");
    return small && small->width == 900 && small->height == 600;
  }));
}

TEST_F(WindowTest, InputDrawsItsFrameAndOneMore) {
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x);
  // A shot is served by a frame of its own after a wait, so every frame owed before it is drawn.
  ASSERT_TRUE(gui.shot()) << gui.log();
  const auto before = gui.frame_number();
  ASSERT_TRUE(before);
  // One button press, inside the window (the pointer starts at the screen's centre, over it):
  // the frame that takes it and the one after, which the toolkit needs to settle.
  ASSERT_EQ(x.run({"xdotool", "mousedown", "1"}).exit_code, 0);
  EXPECT_TRUE(gui.wait_until([&] { return gui.frame_number().value_or(0) >= *before + 2; }))
      << *before << " -> " << gui.frame_number().value_or(-1);
  ASSERT_EQ(x.run({"xdotool", "mouseup", "1"}).exit_code, 0);
}

// The window's pixels as the X server holds them (not a shot, which draws a frame of its own).
std::optional<testing::PngImage> screen_pixels(const XvfbDisplay& x, const GuiProc& gui, unsigned long window) {
  const std::string path = gui.debug_dir() + "/screen.png";
  if (x.run({"import", "-window", std::to_string(window), path}).exit_code != 0) return std::nullopt;
  return testing::read_png(path);
}

bool same_rgb(const testing::PngImage& a, const testing::PngImage& b) {
  if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return false;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4)
    if (a.rgba[i] != b.rgba[i] || a.rgba[i + 1] != b.rgba[i + 1] || a.rgba[i + 2] != b.rgba[i + 2]) return false;
  return true;
}

// Frames whose lists match the shown ones leave the window alone; one that changes (a hover), and
// one after the window lost its pixels (unmapped and mapped again), must still reach the screen.
TEST_F(WindowTest, TheScreenFollowsEveryChangedFrameWhileUnchangedOnesAreNotRedrawn) {
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  const std::string id = std::to_string(*w);
  // The page area's right edge half way down: no page draws there.
  ASSERT_EQ(x.run({"xdotool", "mousemove", "--window", id, "1274", "470"}).exit_code, 0);
  ASSERT_TRUE(gui.wait_until([&] { return gui.frame_number().has_value(); })) << gui.log();
  const auto idle = gui.shot("idle.png");
  ASSERT_TRUE(idle) << gui.log();
  auto screen = [&] { return screen_pixels(x, gui, *w); };
  std::optional<testing::PngImage> now;
  ASSERT_TRUE(gui.wait_until([&] { return (now = screen()) && same_rgb(*now, *idle); }))
      << "the screen never showed the shot's frame";

  // Moves over the empty edge change nothing; the screen stays the idle frame.
  const long before = gui.frame_number().value_or(0);
  for (const char* y : {"440", "450", "460"})
    ASSERT_EQ(x.run({"xdotool", "mousemove", "--window", id, "1274", y}).exit_code, 0);
  ASSERT_TRUE(gui.wait_until([&] { return gui.frame_number().value_or(0) >= before + 2; }));
  now = screen();
  ASSERT_TRUE(now);
  EXPECT_TRUE(same_rgb(*now, *idle));

  // The start page's Send card (its centre at the window's first size) lights up under the pointer.
  ASSERT_EQ(x.run({"xdotool", "mousemove", "--window", id, "465", "240"}).exit_code, 0);
  EXPECT_TRUE(gui.wait_until([&] { return (now = screen()) && !same_rgb(*now, *idle); }))
      << "the hovered card never reached the screen";
  ASSERT_EQ(x.run({"xdotool", "mousemove", "--window", id, "1274", "470"}).exit_code, 0);
  EXPECT_TRUE(gui.wait_until([&] { return (now = screen()) && same_rgb(*now, *idle); }))
      << "the card stayed lit on the screen";

  // Unmapped, the server drops the window's pixels; mapped again, the exposed window is drawn anew
  // although its lists are the ones shown before.
  ASSERT_EQ(x.run({"xdotool", "windowunmap", "--sync", id}).exit_code, 0);
  ASSERT_EQ(x.run({"xdotool", "windowmap", "--sync", id}).exit_code, 0);
  EXPECT_TRUE(gui.wait_until([&] { return (now = screen()) && same_rgb(*now, *idle); }))
      << "the exposed window was not drawn again";
}

TEST_F(WindowTest, IconPropertyIsTheDrawnIcon) {
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x);
  ASSERT_TRUE(gui.shot()) << gui.log();  // a frame was drawn, so the window is fully set up
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  const auto r = x.run({"xprop", "-id", std::to_string(*w), "-notype", "32c", "_NET_WM_ICON"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::string values = r.output.substr(r.output.find('=') + 1);
  for (char& c : values)
    if (c == ',') c = ' ';
  std::istringstream in(values);
  std::vector<unsigned long> got;
  for (unsigned long v; in >> v;) got.push_back(v);

  const IconImage icon = render_app_icon();
  std::vector<unsigned long> want{64, 64};
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4)
    want.push_back((static_cast<unsigned long>(icon.rgba[i + 3]) << 24) | (icon.rgba[i] << 16) |
                   (icon.rgba[i + 1] << 8) | icon.rgba[i + 2]);
  EXPECT_EQ(got, want);
}

TEST_F(WindowTest, ASecondWindowOpensBesideTheFirst) {
  GuiProc first(quarn::testing::program_path("quarn_gui"), x);
  ASSERT_TRUE(first.shot()) << first.log();
  GuiOptions same_user;
  same_user.home = first.home();
  GuiProc second(quarn::testing::program_path("quarn_gui"), x, same_user);
  ASSERT_TRUE(second.shot()) << second.log();
  EXPECT_NE(first.window(), second.window());
  EXPECT_TRUE(std::filesystem::exists(first.runtime_dir() + "/quarn-gui-running.lock"));
}

TEST_F(WindowTest, CloseSavesTheGeometryPrivatelyAndExitsCleanly) {
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x);
  ASSERT_TRUE(gui.shot()) << gui.log();
  const auto w = gui.window();
  ASSERT_TRUE(w);
  ASSERT_EQ(x.run({"xdotool", "windowmove", std::to_string(*w), "40", "30"}).exit_code, 0);
  ASSERT_TRUE(gui.wait_until([&] {
    const auto g = gui.window_geometry();
    return g && g->x == 40 && g->y == 30;
  }));
  ASSERT_TRUE(gui.request_close());
  EXPECT_EQ(gui.wait_exit(), 0) << gui.log();
  struct stat st {};
  ASSERT_EQ(::stat(ini_path(gui).c_str(), &st), 0) << gui.log();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = testing::read_file_text(ini_path(gui));
  EXPECT_NE(text.find("[Quarn][Window]\nPos=40,30\nSize=1280,940\n"), std::string::npos) << text;
}

// However the program ends, its standard error says why: a write to a pipe whose reader has gone
// (SIGPIPE) ends nothing, an ending signal is named, and a closed window says so.
TEST_F(WindowTest, EveryEndSaysWhyOnStandardError) {
  struct Case {
    const char* name;
    int signal;                 // 0: the window is closed
    std::optional<int> status;  // none: still running
    const char* line;
  };
  const std::vector<Case> cases = {
      {"a pipe's reader gone", SIGPIPE, std::nullopt, ""},
      {"terminated", SIGTERM, -SIGTERM, "[gui] ended by signal 15 (SIGTERM)\n"},
      {"hung up", SIGHUP, -SIGHUP, "[gui] ended by signal 1 (SIGHUP)\n"},
      {"the window closed", 0, 0, "[gui] the window was closed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x);
    ASSERT_TRUE(gui.shot()) << gui.log();
    if (c.signal != 0) {
      ASSERT_EQ(::kill(gui.pid(), c.signal), 0);
    } else {
      ASSERT_TRUE(gui.request_close());
    }
    if (!c.status) {
      ASSERT_TRUE(gui.shot("after.png")) << gui.log();
      EXPECT_FALSE(gui.wait_exit(std::chrono::milliseconds(0))) << gui.log();
      continue;
    }
    EXPECT_EQ(gui.wait_exit(), c.status) << gui.log();
    EXPECT_NE(gui.log().find(c.line), std::string::npos) << gui.log();
  }
}

TEST_F(WindowTest, SavedGeometryComesBackOnlyInsideTheWorkArea) {
  struct Case {
    const char* name;
    const char* saved;
    GuiProc::Geometry want;
  };
  // The screen is 1920 × 1200.
  const std::vector<Case> cases = {
      {"inside", "Pos=100,50\nSize=1000,700", {100, 50, 1000, 700}},
      {"off the screen", "Pos=3000,2000\nSize=1000,700", {0, 0, 1280, 940}},
      {"hanging over the edge", "Pos=1000,50\nSize=1000,700", {0, 0, 1280, 940}},
      {"below the minimum", "Pos=10,10\nSize=500,400", {0, 0, 1280, 940}},
  };
  for (const auto& c : cases) {
    testing::TempDir home;
    std::filesystem::create_directories(home.path() + "/.local/share/quarn");
    std::ofstream(home.path() + "/.local/share/quarn/gui_window.ini")
        << "[Window][Debug##Default]\nPos=60,60\nSize=400,400\n\n[Quarn][Window]\n" << c.saved << "\n";
    GuiOptions options;
    options.home = home.path();
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    ASSERT_TRUE(gui.shot()) << c.name << gui.log();
    const auto g = gui.window_geometry();
    ASSERT_TRUE(g) << c.name;
    EXPECT_EQ(g->width, c.want.width) << c.name;
    EXPECT_EQ(g->height, c.want.height) << c.name;
    if (c.want.x != 0) {
      EXPECT_EQ(g->x, c.want.x) << c.name;
      EXPECT_EQ(g->y, c.want.y) << c.name;
    }
    ASSERT_TRUE(gui.request_close());
    EXPECT_EQ(gui.wait_exit(), 0) << c.name << gui.log();
    // The toolkit's own sections pass through untouched.
    EXPECT_NE(testing::read_file_text(ini_path(gui)).find("[Window][Debug##Default]"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace quarn::gui

namespace quarn::gui {
namespace {

TEST(WindowStart, NoDisplayEndsWithAMessageAndStatusOne) {
  for (const char* display : {"", ":98765"}) {
    testing::TempDir home;
    const auto r = testing::run_command(
        {quarn::testing::program_path("quarn_gui")},
        {{"DISPLAY", display}, {"HOME", home.path()}, {"XDG_RUNTIME_DIR", home.path()},
         {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}, {"ASAN_OPTIONS", testing::gui_asan_options()}},
        std::chrono::seconds(120));
    EXPECT_EQ(r.exit_code, 1) << display << ": " << r.output;
    EXPECT_NE(r.output.find("window: "), std::string::npos) << display << ": " << r.output;
  }
}

}  // namespace
}  // namespace quarn::gui
