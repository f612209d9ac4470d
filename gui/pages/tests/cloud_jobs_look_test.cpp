// The Cloud page's move picker and speed-test window under a private X server: the real window
// with each state put in place by the scene program, at two window sizes in both palettes against
// goldens kept in the tree (scripts/update_gui_goldens writes them anew).
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::gui::cloud_jobs_look_test {
namespace {

using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::PrivateBus;
using quarn::testing::XvfbDisplay;

constexpr std::pair<int, int> SIZES[] = {{1280, 940}, {900, 600}};
struct Scheme {
  const char* name;
  unsigned scheme;
};
constexpr Scheme SCHEMES[] = {{"light", 2}, {"dark", 1}};

TEST(CloudJobsLook, PickerAndSpeedTestMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  struct State {
    const char* name;
    const char* mark;  // a text only that state draws
  };
  const State states[] = {{"picker", "Move here"},
                          {"picker-refused", "A folder cannot be moved into itself."},
                          {"speedtest", "Speedtest \u00b7 32 MiB \u00d7 4 parallel"}};
  for (const Scheme& p : SCHEMES) {
    SCOPED_TRACE(p.name);
    FakePortal portal(bus.address(), p.scheme);
    ASSERT_TRUE(portal.ok());
    for (const State& s : states) {
      GuiOptions o;
      o.bus_address = bus.address();
      o.env["QUARN_GUI_SCENE"] = std::string("cloud-") + s.name;
      GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, o);
      const auto w = gui.window();
      ASSERT_TRUE(w) << gui.log();
      ASSERT_TRUE(gui.wait_until([&] { return gui.items_text().find(s.mark) != std::string::npos; }))
          << s.name << "\n" << gui.log();
      for (const auto& size : SIZES) {
        const std::string name = std::string("cloud_jobs_") + s.name + "_" + p.name + "_" +
                                 std::to_string(size.first) + "x" + std::to_string(size.second) + ".png";
        SCOPED_TRACE(name);
        ASSERT_TRUE(x.resize(std::to_string(*w), size.first, size.second));
        ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
        ASSERT_TRUE(quarn::testing::steady_shot(gui, name, size.first, size.second)) << gui.log();
        EXPECT_EQ(quarn::testing::golden_mismatch(gui.debug_dir() + "/" + name,
                                                  quarn::testing::source_path("gui/pages/tests/goldens/").string(),
                                                  name),
                  "");
      }
    }
  }
}

// Ctrl+C over the listing's two selected rows: their cloud paths, one a line in row order, on the
// window system's clipboard as another program reads it.
TEST(CloudClipboard, CopyPutsThePathsOnTheSystemClipboard) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  GuiOptions o;
  o.bus_address = bus.address();
  o.env["QUARN_GUI_SCENE"] = "cloud-listing";
  GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, o);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  ASSERT_TRUE(gui.wait_until([&] { return gui.items_text().find("row:notes.txt") != std::string::npos; }))
      << gui.log();
  ASSERT_EQ(x.run({"xdotool", "key", "--window", std::to_string(*w), "ctrl+c"}).exit_code, 0);
  ASSERT_TRUE(gui.wait_until([&] { return gui.items_text().find("2 item(s) ready to paste") != std::string::npos; }))
      << gui.items_text();
  const auto got = x.run({"xclip", "-o", "-selection", "clipboard"}, std::chrono::seconds(10));
  EXPECT_EQ(got.exit_code, 0) << got.output;
  EXPECT_EQ(got.output, "projects/2026/budget.xlsx\nprojects/2026/holiday video.mp4");
}

}  // namespace
}  // namespace quarn::gui::cloud_jobs_look_test
