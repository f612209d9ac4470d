// The Send and Receive pages under a private X server: the real program opened on each page, in
// both themes and at two sizes, against goldens kept in the tree (scripts/update_gui_goldens
// writes them anew).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::gui {
namespace {

using testing::FakePortal;
using testing::GuiOptions;
using testing::GuiProc;
using testing::golden_mismatch;
using testing::steady_shot;
using testing::PngImage;
using testing::PrivateBus;
using testing::XvfbDisplay;

TEST(TransferPagesLook, ShotsMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  quarn::testing::TempDir config("quarn-gui-config");
  // A fixed save folder and a hub nothing answers on, so the pages look the same in every run.
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":"ws://127.0.0.1:9/ws","out_dir":"/home/user/Downloads","security_profile":"standard"})";
  struct Case {
    const char* name;
    const char* page;
    unsigned scheme;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"send_light_1280x940.png", "send", 2, 1280, 940},    {"send_dark_1280x940.png", "send", 1, 1280, 940},
      {"send_light_900x600.png", "send", 2, 900, 600},      {"send_dark_900x600.png", "send", 1, 900, 600},
      {"receive_light_1280x940.png", "receive", 2, 1280, 940}, {"receive_dark_1280x940.png", "receive", 1, 1280, 940},
      {"receive_light_900x600.png", "receive", 2, 900, 600},   {"receive_dark_900x600.png", "receive", 1, 900, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal(bus.address(), c.scheme);
    ASSERT_TRUE(portal.ok());
    GuiOptions options;
    options.bus_address = bus.address();
    options.env["QUARN_CONFIG_ROOT"] = config.path();
    options.env["QUARN_GUI_PAGE"] = c.page;
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    ASSERT_TRUE(x.resize(*w, c.width, c.height));
    // The pointer leaves the window, so no hover shows in the shot.
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    ASSERT_TRUE(steady_shot(gui, c.name, c.width, c.height)) << gui.log();
    EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + c.name, goldens, c.name), "");
  }
}

}  // namespace
}  // namespace quarn::gui
