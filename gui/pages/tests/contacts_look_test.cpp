// The contacts page under a private X server, in both themes and at two sizes: the sign-in gate,
// the claim gate, and a list holding every kind of row (a request with its buttons, trusted chats
// online and offline, pinned, muted with a grey badge, a sent request, the archived group open and
// a selected chat), against goldens kept in the tree (scripts/update_gui_goldens writes them anew).
// The scene program puts the state in place.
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
using quarn::testing::steady_shot;
using quarn::testing::XvfbDisplay;

TEST(ContactsLook, ShotsMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  quarn::testing::TempDir config("quarn-gui-config");
  std::ofstream(config.path() + "/gui_settings.json")
      << R"({"signal":"ws://127.0.0.1:9/ws","out_dir":"/home/user/Downloads","security_profile":"standard"})";
  const struct {
    const char* scene;
    const char* marker;  // an item drawn once the scene is up
  } scenes[] = {{"contacts-signin", "settings.sign_in"}, {"contacts-claim", "tag.claim_cta"}, {"contacts-list", "chat.row.bob"}};
  for (const auto& s : scenes)
    for (const auto& [theme, scheme] : {std::pair{"light", 2u}, std::pair{"dark", 1u}})
      for (const auto& [width, height] : {std::pair{1280, 940}, std::pair{900, 600}}) {
        std::string name = std::string(s.scene) + "_" + theme + "_" + std::to_string(width) + "x" +
                           std::to_string(height) + ".png";
        for (char& ch : name)
          if (ch == '-') ch = '_';
        SCOPED_TRACE(name);
        FakePortal portal(bus.address(), scheme);
        ASSERT_TRUE(portal.ok());
        GuiOptions options;
        options.bus_address = bus.address();
        options.env["QUARN_CONFIG_ROOT"] = config.path();
        options.env["QUARN_GUI_SCENE"] = s.scene;
        GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
        const auto w = gui.window();
        ASSERT_TRUE(w) << gui.log();
        ASSERT_TRUE(x.resize(*w, width, height));
        ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
        ASSERT_TRUE(gui.wait_until([&] { return gui.item_centre(s.marker).has_value(); })) << gui.log();
        ASSERT_TRUE(steady_shot(gui, name, width, height)) << gui.log();
        EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + name, goldens, name), "");
      }
}

}  // namespace
}  // namespace quarn::gui
