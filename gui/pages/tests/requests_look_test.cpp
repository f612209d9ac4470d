// The requests page under a private X server, at two sizes in both themes, against goldens kept in
// the tree (scripts/update_gui_goldens writes them anew): each gate, each banner and both tabs, put
// in place by the scene program, with the delete-package confirmation and the activity page's
// received-package summaries; and pixel probes at a deleted portal's strike line and at the
// shaded package rows.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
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

struct RequestsLookSize {
  const char* theme;
  unsigned scheme;  // the portal's colour scheme: 1 dark, 2 light
  int width, height;
  std::string suffix() const {
    return std::string(theme) + "_" + std::to_string(width) + "x" + std::to_string(height) + ".png";
  }
};
const RequestsLookSize REQUESTS_LOOK_SIZES[] = {
    {"light", 2, 1280, 940},
    {"dark", 1, 1280, 940},
    {"light", 2, 900, 600},
    {"dark", 1, 900, 600},
};

bool near_colour(const std::array<int, 4>& a, const std::array<int, 4>& b, int by = 6) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(a[static_cast<std::size_t>(i)] - b[static_cast<std::size_t>(i)]) > by) return false;
  return true;
}

// The share of pixels on the best line within 2 px of `y` that differ from `background`, over
// [x0, x1).
double best_covered_line(const PngImage& shot, int x0, int x1, int y, const std::array<int, 4>& background) {
  double best = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    int covered = 0;
    for (int x = x0; x < x1; ++x) covered += near_colour(shot.at(x, y + dy), background, 12) ? 0 : 1;
    best = std::max(best, static_cast<double>(covered) / (x1 - x0));
  }
  return best;
}

class RequestsLook : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    ASSERT_TRUE(bus_.ok()) << bus_.error();
  }
  quarn::testing::XvfbDisplay x_;
  quarn::testing::PrivateBus bus_;
  quarn::testing::TempDir kept_{"quarn-requests-look"};
  const std::string goldens_ = quarn::testing::source_path("gui/pages/tests/goldens/").string();
};

TEST_F(RequestsLook, GatesBannersAndTabsMatchTheGoldens) {
  struct Case {
    const char* golden;
    const char* scene;
    const char* marker;  // an item drawn once the scene is in place
    bool spins;          // a spinner turns: the shot is taken without waiting for two alike
  };
  const Case cases[] = {
      {"requests_signed_out", "requests-signed-out", "cloud.signin_button", false},
      {"requests_rejected", "requests-rejected", "request.retry", false},
      {"requests_connecting", "requests-connecting", "request.retry", true},
      {"requests_locked", "requests-locked", "request.pricing_link", false},
      {"requests_portals", "requests-portals", "request.menu:p1", false},
      {"requests_warning", "requests-warning", "request.menu:p1", false},
      {"requests_packages", "requests-packages", "request.pkg_menu:k5", false},
      {"requests_delete_package", "requests-delete-package", "common.cancel", false},
      {"requests_summary", "requests-summary", "request.pkg_menu:k5", false},
  };
  for (const RequestsLookSize& size : REQUESTS_LOOK_SIZES) {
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
      ASSERT_TRUE(gui.wait_until([&] { return gui.item(c.marker).has_value(); })) << gui.log();
      (void)x_.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
      std::optional<PngImage> shot;
      if (c.spins) {
        shot = quarn::testing::sized_shot(gui, name, size.width, size.height);
      } else {
        shot = quarn::testing::steady_shot(gui, name, size.width, size.height);
      }
      ASSERT_TRUE(shot) << gui.log();
      const std::string path = kept_.path() + "/" + name;
      std::filesystem::copy_file(gui.debug_dir() + "/" + name, path, std::filesystem::copy_options::overwrite_existing);
      EXPECT_EQ(quarn::testing::golden_mismatch(path, goldens_, name), "");

      if (std::string_view(c.scene) == "requests-portals") {
        // The deleted portal's name is struck through: one line of it is covered end to end, as
        // no line of a plain name is.
        for (const char* token : {"p2", "p1"}) {
          const auto on = gui.item(std::string("request.enabled:") + token);
          ASSERT_TRUE(on);
          const int name_x = static_cast<int>(on->x) + 44;
          const std::array<int, 4> background = shot->at(name_x + 2, on->cy() - 12);
          const double covered = best_covered_line(*shot, name_x + 1, name_x + 50, on->cy(), background);
          if (std::string_view(token) == "p2") {
            EXPECT_GT(covered, 0.95) << token;
          } else {
            EXPECT_LT(covered, 0.9) << token;
          }
        }
      }
      if (std::string_view(c.scene) == "requests-packages" && size.height >= 940) {
        // Rows 1, 3 and 5 carry the faint fill, 2, 4 and 6 the page's own (in the light theme the
        // two are one step apart).
        std::array<std::array<int, 4>, 6> fill{};
        for (int i = 0; i < 6; ++i) {
          const auto menu = gui.item("request.pkg_menu:k" + std::to_string(i));
          ASSERT_TRUE(menu) << i;
          fill[static_cast<std::size_t>(i)] = shot->at(static_cast<int>(menu->x) - 4, menu->cy());
        }
        EXPECT_NE(fill[0], fill[1]);
        for (int i = 2; i < 6; ++i) EXPECT_EQ(fill[static_cast<std::size_t>(i)], fill[static_cast<std::size_t>(i % 2)]) << i;
      }
    }
  }
}

// The 📋 of a portal row puts the portal's link on the X clipboard; a deleted portal's row has none.
TEST_F(RequestsLook, TheLinkCellCopiesToTheXClipboard) {
  FakePortal portal(bus_.address(), 2);
  ASSERT_TRUE(portal.ok());
  GuiOptions options;
  options.bus_address = bus_.address();
  options.env["QUARN_GUI_SCENE"] = "requests-portals";
  GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x_, options);
  const auto window = gui.window();
  ASSERT_TRUE(window) << gui.log();
  ASSERT_TRUE(x_.resize(*window, 1280, 940));
  ASSERT_TRUE(x_.set_clipboard("before"));
  ASSERT_TRUE(gui.wait_until([&] { return gui.item("request.copy:p1").has_value(); })) << gui.log();
  // The item's place is read from a frame drawn at the new size.
  ASSERT_TRUE(quarn::testing::steady_shot(gui, "copy.png", 1280, 940)) << gui.log();
  const std::optional<quarn::testing::ShownItem> copy = gui.item("request.copy:p1");
  ASSERT_TRUE(copy);
  EXPECT_FALSE(gui.item("request.copy:p2"));  // the deleted portal has none
  ASSERT_TRUE(x_.click(*window, copy->centre()));
  EXPECT_TRUE(gui.wait_until([&] {
    const auto clip = x_.run({"xclip", "-selection", "clipboard", "-o"});
    return clip.exit_code == 0 && clip.output == "https://hub.example/p/p1";
  })) << gui.log();
}

}  // namespace
}  // namespace quarn::gui
