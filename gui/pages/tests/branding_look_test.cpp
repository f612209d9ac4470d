// The settings page's Branding section under a private X server, at two sizes in both themes,
// against goldens kept in the tree (scripts/update_gui_goldens writes them anew): the editor with a
// stored logo, the crop tool over a photo once encoded, the locked card and the first load, put in
// place by the scene program.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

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
using quarn::testing::PngImage;

TEST(BrandingLook, EditorCropLockAndLoadMatchTheGoldens) {
  quarn::testing::XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  quarn::testing::PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  quarn::testing::TempDir kept("quarn-branding-look");
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  struct Case {
    const char* scene;
    const char* marker;  // an item drawn once the scene is in place
    bool spins;          // a spinner turns: the shot is taken without waiting for two alike
  };
  const Case cases[] = {
      {"branding-editor", "brand.remove_logo", false},
      {"branding-crop", "brand.save_logo", false},
      {"branding-locked", "brand.pricing_link", false},
      {"branding-connecting", "settings.section.2", true},
  };
  struct Size {
    const char* theme;
    unsigned scheme;
    int width, height;
  };
  // The crop tool's rows below the canvas show only in a taller window.
  for (const Size& size : {Size{"light", 2, 1280, 940}, Size{"dark", 1, 1280, 940}, Size{"light", 2, 900, 600},
                           Size{"dark", 1, 900, 600}, Size{"light", 2, 1280, 1160}, Size{"dark", 1, 1280, 1160}}) {
    for (const Case& c : cases) {
      if (size.height == 1160 && std::string_view(c.scene) != "branding-crop") continue;
      const std::string name = std::string(c.scene) + "_" + size.theme + "_" + std::to_string(size.width) + "x" +
                               std::to_string(size.height) + ".png";
      SCOPED_TRACE(name);
      FakePortal portal(bus.address(), size.scheme);
      ASSERT_TRUE(portal.ok());
      GuiOptions options;
      options.bus_address = bus.address();
      options.env["QUARN_GUI_SCENE"] = c.scene;
      // The tall size is reached by the resize alone (see GuiOptions::window_size).
      if (size.height <= 940) options.window_size = {size.width, size.height};
      GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, options);
      const auto window = gui.window();
      ASSERT_TRUE(window) << gui.log();
      // The window fits itself inside the screen in its first frame (1160 becomes 1156 here). A resize
      // sent before that frame, on a busy machine, was undone by it: the resize waits for the next one.
      ASSERT_TRUE(gui.wait_until([&] { return gui.frame_number().value_or(0) >= 2; })) << gui.log();
      ASSERT_TRUE(x.resize(*window, size.width, size.height));
      // A busy program may still be setting its own first size when the resize arrives and keep
      // that one: the resize goes again until the window has the size asked for.
      ASSERT_TRUE(gui.wait_until([&] {
        const auto at = gui.window_geometry();
        if (at && at->width == size.width && at->height == size.height) return true;
        (void)x.resize(*window, size.width, size.height);
        return false;
      })) << gui.log();
      ASSERT_TRUE(gui.wait_until([&] { return gui.item(c.marker).has_value(); })) << gui.log();
      if (std::string_view(c.scene) == "branding-crop") {
        // Save is offered once the crop is encoded.
        ASSERT_TRUE(gui.wait_until([&] {
          const auto save = gui.item("brand.save_logo");
          return save && save->enabled;
        })) << gui.log();
      }
      (void)x.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
      std::optional<PngImage> shot;
      if (c.spins) {
        shot = quarn::testing::sized_shot(gui, name, size.width, size.height);
      } else {
        shot = quarn::testing::steady_shot(gui, name, size.width, size.height);
      }
      ASSERT_TRUE(shot) << gui.log();
      const std::string path = kept.path() + "/" + name;
      std::filesystem::copy_file(gui.debug_dir() + "/" + name, path, std::filesystem::copy_options::overwrite_existing);
      EXPECT_EQ(quarn::testing::golden_mismatch(path, goldens, name), "");
    }
  }
}

}  // namespace
}  // namespace quarn::gui
