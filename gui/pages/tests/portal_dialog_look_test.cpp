// The requests page's portal windows under a private X server, at two sizes in both themes,
// against goldens kept in the tree (scripts/update_gui_goldens writes them anew): the new-portal
// dialog, the edit dialog of a portal with a password (a new one typed, shown masked) and the
// destination picker in front of a new portal's dialog, each put in place by the scene program.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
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

bool portal_item_drawn(const GuiProc& gui, const std::string& id) {
  std::ifstream in(gui.debug_dir() + "/items.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return text.find("\"id\":\"" + id + "\"") != std::string::npos;
}

bool portal_text_drawn(const GuiProc& gui, const std::string& text) {
  std::ifstream in(gui.debug_dir() + "/items.json");
  const std::string all(std::istreambuf_iterator<char>(in), {});
  return all.find(text) != std::string::npos;
}

struct PortalLookSize {
  const char* theme;
  unsigned scheme;  // the portal's colour scheme: 1 dark, 2 light
  int width, height;
  std::string suffix() const {
    return std::string(theme) + "_" + std::to_string(width) + "x" + std::to_string(height) + ".png";
  }
};
const PortalLookSize PORTAL_LOOK_SIZES[] = {
    {"light", 2, 1280, 940},
    {"dark", 1, 1280, 940},
    {"light", 2, 900, 600},
    {"dark", 1, 900, 600},
};

class PortalDialogLook : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(bus_.ok()) << bus_.error();
  }
  quarn::testing::XvfbDisplay x_;
  quarn::testing::PrivateBus bus_;
  quarn::testing::TempDir kept_{"quarn-portal-look"};
  const std::string goldens_ = quarn::testing::source_path("gui/pages/tests/goldens/").string();
};

TEST_F(PortalDialogLook, NewEditAndPickerMatchTheGoldens) {
  struct Case {
    const char* golden;
    const char* scene;
    const char* marker;  // an item drawn once the window is up
  };
  const Case cases[] = {
      {"portal_new", "portal-new", "request.create"},
      {"portal_edit", "portal-edit", "common.save"},
      {"portal_picker", "portal-picker", "request.pick_this"},
  };
  for (const PortalLookSize& size : PORTAL_LOOK_SIZES) {
    for (const Case& c : cases) {
      const std::string name = std::string(c.golden) + "_" + size.suffix();
      SCOPED_TRACE(name);
      FakePortal portal(bus_.address(), size.scheme);
      ASSERT_TRUE(portal.ok());
      GuiOptions options;
      options.bus_address = bus_.address();
      options.env["QUARN_GUI_SCENE"] = c.scene;
      options.window_size = {size.width, size.height};
      GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x_, options);
      const auto window = gui.window();
      ASSERT_TRUE(window) << gui.log();
      ASSERT_TRUE(x_.resize(*window, size.width, size.height));
      ASSERT_TRUE(gui.wait_until([&] { return portal_item_drawn(gui, c.marker); })) << gui.log();
      (void)x_.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
      const std::optional<PngImage> shot = quarn::testing::steady_shot(gui, name, size.width, size.height);
      ASSERT_TRUE(shot) << gui.log();
      // The typed password never reaches the screen's texts.
      EXPECT_FALSE(portal_text_drawn(gui, "secret"));
      const std::string path = kept_.path() + "/" + name;
      std::filesystem::copy_file(gui.debug_dir() + "/" + name, path, std::filesystem::copy_options::overwrite_existing);
      EXPECT_EQ(quarn::testing::golden_mismatch(path, goldens_, name), "");
    }
  }
}

}  // namespace
}  // namespace quarn::gui
