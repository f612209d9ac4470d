// The sidebar and the start page under a private X server: the real program, collapsed by a click on its
// menu button, against goldens kept in the tree (scripts/update_gui_goldens writes them anew). The
// expanded sidebar over the start page is the window's own golden set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <utility>
#include <string>

#include "signal-server/tests/hub_child.hpp"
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

TEST(SidebarLook, CollapsedShotsMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  struct Case {
    const char* name;
    unsigned scheme;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"collapsed_light_1280x940.png", 2, 1280, 940},
      {"collapsed_dark_1280x940.png", 1, 1280, 940},
      {"collapsed_light_900x600.png", 2, 900, 600},
      {"collapsed_dark_900x600.png", 1, 900, 600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePortal portal(bus.address(), c.scheme);
    ASSERT_TRUE(portal.ok());
    GuiOptions options;
    options.bus_address = bus.address();
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    const std::string win = std::to_string(*w);
    ASSERT_TRUE(x.resize(win, c.width, c.height));
    std::optional<std::pair<int, int>> menu;
    ASSERT_TRUE(gui.wait_until([&] { return (menu = gui.item_centre("menu_icon_button")).has_value(); })) << gui.log();
    ASSERT_TRUE(x.click(win, *menu));
    ASSERT_TRUE(gui.wait_until([&] { return gui.item_centre("app_icon_button").has_value(); })) << gui.log();
    // The pointer leaves the window, so no hover shows in the shot.
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    ASSERT_TRUE(steady_shot(gui, c.name, c.width, c.height)) << gui.log();
    EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + c.name, goldens, c.name), "");
  }
}

// The Receive card takes the room code a person copied: seeded with xclip, clicked with xdotool,
// the program starts receiving with it at once (the Receive entry's activity dot shows the session
// connecting).
TEST(StartPageWindow, ReceiveCardStartsFromTheClipboard) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  quarn::testing::TempDir config("quarn-gui-config");
  // A hub of its own, where the session waits for a sender that never comes.
  hub::testing::HubChild hub({"-addr", "127.0.0.1:0"});
  const auto port = hub::testing::banner_port(hub.wait_for_err("quarn-signal listening on ")).value_or(0);
  ASSERT_NE(port, 0);
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":"ws://127.0.0.1:)" << port << R"(/ws"})";
  GuiOptions options;
  options.env["QUARN_CONFIG_ROOT"] = config.path();
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x, options);
  const auto w = gui.window();
  ASSERT_TRUE(w) << gui.log();
  ASSERT_TRUE(x.set_clipboard("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"));
  std::optional<std::pair<int, int>> card;
  ASSERT_TRUE(gui.wait_until([&] { return (card = gui.item_centre("start.card.1")).has_value(); })) << gui.log();
  EXPECT_FALSE(gui.item_centre("dot.receive"));
  ASSERT_TRUE(x.click(*w, *card));
  EXPECT_TRUE(gui.wait_until([&] { return gui.item_centre("dot.receive").has_value(); })) << gui.log();
  EXPECT_FALSE(gui.item_centre("start.card.1"));  // the start page gave way to the Receive page
}

}  // namespace
}  // namespace quarn::gui
