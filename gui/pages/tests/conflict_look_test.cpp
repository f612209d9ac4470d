// A Receive session seen from elsewhere, under a private X server: the Send page's conflict card
// and kept session's strip, and the activity page's session and finished cards; the Receive
// page's pending offers, the activity page's received packages and the own offer waiting there
// and on the Send page, and the Send page's recipient who is no contact; in both themes and at two
// sizes, against goldens kept in the tree (scripts/update_gui_goldens writes them
// anew). The scene program puts the session in place.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::FakePortal;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::golden_mismatch;
using quarn::testing::PrivateBus;
using quarn::testing::sized_shot;
using quarn::testing::steady_shot;
using quarn::testing::XvfbDisplay;

TEST(ConflictLook, ShotsMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  quarn::testing::TempDir config("quarn-gui-config");
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":"ws://127.0.0.1:9/ws","out_dir":"/home/user/Downloads","security_profile":"standard"})";
  struct Case {
    const char* scene;
    const char* page;
    const char* marker;
    const char* theme;
    unsigned scheme;
    int width, height;
    bool spins;
  };
  std::vector<Case> cases;
  const struct {
    const char* scene;
    const char* page;
    const char* marker;  // an item drawn once the scene is up
    bool spins = false;  // a spinner turns: the shot is taken without waiting for two alike
  } scenes[] = {{"conflict", "send", "activity.open"},
                {"conflict-kept", "send", "activity.open"},
                {"activity-session", "activity", "client.disconnect"},
                {"activity-finished", "activity", "common.dismiss"},
                {"receive-offers", "receive", "offer.accept:2"},
                {"activity-packages", "activity", "request.title:activity"},
                {"activity-offer", "activity", "offer.cancel", true},
                {"send-offer", "send", "offer.cancel", true},
                {"send-person-note", "send", "offer.tag_input"}};
  for (const auto& s : scenes)
    for (const auto& [theme, scheme] : {std::pair{"light", 2u}, std::pair{"dark", 1u}})
      for (const auto& [w, h] : {std::pair{1280, 940}, std::pair{900, 600}})
        cases.push_back({s.scene, s.page, s.marker, theme, scheme, w, h, s.spins});
  for (const auto& c : cases) {
    std::string name = std::string(c.scene) + "_" + c.theme + "_" + std::to_string(c.width) + "x" +
                       std::to_string(c.height) + ".png";
    for (char& ch : name)
      if (ch == '-') ch = '_';
    SCOPED_TRACE(name);
    FakePortal portal(bus.address(), c.scheme);
    ASSERT_TRUE(portal.ok());
    GuiOptions options;
    options.bus_address = bus.address();
    options.env["QUARN_CONFIG_ROOT"] = config.path();
    options.env["QUARN_GUI_PAGE"] = c.page;
    options.env["QUARN_GUI_SCENE"] = c.scene;
    GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    ASSERT_TRUE(x.resize(*w, c.width, c.height));
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    ASSERT_TRUE(gui.wait_until([&] { return gui.item_centre(c.marker).has_value(); })) << gui.log();
    ASSERT_TRUE(c.spins ? sized_shot(gui, name, c.width, c.height) : steady_shot(gui, name, c.width, c.height))
        << gui.log();
    EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + name, goldens, name), "");
  }
}

}  // namespace
}  // namespace quarn::gui
