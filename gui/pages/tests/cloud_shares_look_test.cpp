// The Cloud page's share links under a private X server: the shares view, the create dialog
// filled in (its password masked), the created link and the edit dialog, at two window sizes in
// both palettes against goldens kept in the tree (scripts/update_gui_goldens writes them anew).
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "tests/support/build_paths.hpp"
#include "tests/support/gui/goldens.hpp"
#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::gui {
namespace {

using quarn::testing::FakePortal;
using quarn::testing::golden_mismatch;
using quarn::testing::GuiOptions;
using quarn::testing::GuiProc;
using quarn::testing::PrivateBus;
using quarn::testing::steady_shot;
using quarn::testing::XvfbDisplay;

constexpr std::pair<int, int> SHARE_SHOT_SIZES[] = {{1280, 940}, {900, 600}};

struct ShareShotScheme {
  const char* name;
  unsigned scheme;
};
constexpr ShareShotScheme SHARE_SHOT_SCHEMES[] = {{"light", 2}, {"dark", 1}};

TEST(CloudLook, ShareLinksViewAndDialogsMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  struct State {
    const char* name;
    const char* mark;  // an item only that state draws
  };
  const State states[] = {{"shares", "share-row:ph0t0s"},
                          {"share-form", "cloud.share_create"},
                          {"share-created", "##cloud.share_link"},
                          {"share-edit", "cloud.remove_password"}};
  for (const ShareShotScheme& p : SHARE_SHOT_SCHEMES) {
    SCOPED_TRACE(p.name);
    FakePortal portal(bus.address(), p.scheme);
    ASSERT_TRUE(portal.ok());
    for (const State& s : states) {
      // A program per size, sized before the scene's dialog first shows, so it opens centred.
      for (const auto& size : SHARE_SHOT_SIZES) {
        const std::string name = std::string("cloud_") + s.name + "_" + p.name + "_" + std::to_string(size.first) +
                                 "x" + std::to_string(size.second) + ".png";
        SCOPED_TRACE(name);
        GuiOptions o;
        o.bus_address = bus.address();
        o.env["QUARN_GUI_SCENE"] = std::string("cloud-") + s.name;
        GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, o);
        const auto w = gui.window();
        ASSERT_TRUE(w) << gui.log();
        ASSERT_TRUE(x.resize(std::to_string(*w), size.first, size.second));
        ASSERT_TRUE(gui.wait_until([&] { return gui.item(s.mark).has_value(); })) << gui.log();
        // The revoked link stays hidden; the typed passwords are never drawn.
        EXPECT_FALSE(gui.item("share-row:0ld"));
        EXPECT_EQ(gui.items_text().find("secret pw"), std::string::npos);
        EXPECT_EQ(gui.items_text().find("new secret"), std::string::npos);
        // Every row, its Actions column included, ends inside the panel: not past the refresh
        // button at the panel's right edge.
        if (std::string(s.name) == "shares") {
          const auto refresh = gui.item("cloud.shares_refresh");
          const auto row = gui.item("share-row:ph0t0s");
          ASSERT_TRUE(refresh && row) << gui.items_text();
          EXPECT_LE(row->x + row->width, refresh->x + refresh->width);
        }
        ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
        ASSERT_TRUE(steady_shot(gui, name, size.first, size.second)) << gui.log();
        EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + name,
                                  quarn::testing::source_path("gui/pages/tests/goldens/").string(), name),
                  "");
      }
    }
  }
}

TEST(CloudLook, TheAdvancedSectionIsHeldOpenWhileQuarnGuiAdvancedIsPresentWhateverItsValue) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present);
    GuiOptions o;
    o.bus_address = bus.address();
    o.env["QUARN_GUI_SCENE"] = "cloud-empty";
    if (present) o.env["QUARN_GUI_ADVANCED"] = "0";
    GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, o);
    ASSERT_TRUE(gui.window()) << gui.log();
    ASSERT_TRUE(gui.wait_until([&] { return gui.item("settings.advanced").has_value(); })) << gui.log();
    // The section's body, the HTTPS lane, shows in the same frames as its title, or not at all.
    if (present)
      EXPECT_TRUE(gui.wait_until([&] { return gui.item("cloud.http_mode").has_value(); })) << gui.items_text();
    else
      EXPECT_FALSE(gui.item("cloud.http_mode")) << gui.items_text();
  }
}

}  // namespace
}  // namespace quarn::gui
