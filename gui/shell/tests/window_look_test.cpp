// What the window looks like under a private X server: the page area in the desktop's light or dark
// theme, followed live, and whole shots against goldens kept in the tree
// (scripts/update_gui_goldens writes them anew).
#include <gtest/gtest.h>

#include <filesystem>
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

using Rgb = std::array<int, 3>;
constexpr Rgb DARK_FILL{32, 32, 32};
constexpr Rgb LIGHT_FILL{243, 246, 251};

// A point of the page area that no page draws on: the right edge, half way down.
Rgb page_area(const PngImage& img) {
  const auto p = img.at(img.width - 6, img.height / 2);
  return {p[0], p[1], p[2]};
}

std::string fmt_rgb(const Rgb& c) {
  return "(" + std::to_string(c[0]) + "," + std::to_string(c[1]) + "," + std::to_string(c[2]) + ")";
}

class LookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.error();
    ASSERT_TRUE(bus.ok()) << bus.error();
  }
  GuiOptions on_bus() const {
    GuiOptions o;
    o.bus_address = bus.address();
    return o;
  }
  XvfbDisplay x;
  PrivateBus bus;
};

TEST_F(LookTest, PageAreaFollowsTheDesktopTheme) {
  struct Case {
    const char* name;
    std::optional<unsigned> scheme;  // none: no portal on the bus
    Rgb want;
  };
  const std::vector<Case> cases = {
      {"prefer dark", 1, DARK_FILL},
      {"prefer light", 2, LIGHT_FILL},
      {"no preference", 0, LIGHT_FILL},
      {"no portal", std::nullopt, LIGHT_FILL},
  };
  for (const auto& c : cases) {
    std::optional<FakePortal> portal;
    if (c.scheme) {
      portal.emplace(bus.address(), *c.scheme);
      ASSERT_TRUE(portal->ok()) << c.name;
    }
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, on_bus());
    // The portal's answer arrives after the first frames; its wake-up draws the one that shows it.
    std::optional<PngImage> shot;
    EXPECT_TRUE(gui.wait_until([&] {
      shot = gui.shot();
      return shot && page_area(*shot) == c.want;
    })) << c.name << ": " << (shot ? fmt_rgb(page_area(*shot)) : "no shot") << gui.log();
    if (portal) {
      EXPECT_GE(portal->reads(), 1) << c.name;
    }
  }
}

TEST_F(LookTest, ThemeSwitchesLiveWithThePortal) {
  FakePortal portal(bus.address(), 1);
  ASSERT_TRUE(portal.ok());
  GuiProc gui(quarn::testing::program_path("quarn_gui"), x, on_bus());
  for (auto [scheme, want] : {std::pair{1u, DARK_FILL}, {2u, LIGHT_FILL}, {1u, DARK_FILL}}) {
    portal.set_color_scheme(scheme);
    std::optional<PngImage> shot;
    EXPECT_TRUE(gui.wait_until([&] {
      shot = gui.shot();
      return shot && page_area(*shot) == want;
    })) << scheme << gui.log();
  }
}

TEST_F(LookTest, ShotsMatchTheGoldens) {
  const std::string goldens = quarn::testing::source_path("gui/shell/tests/goldens/").string();
  struct Case {
    const char* name;
    unsigned scheme;
    int width, height;
  };
  const std::vector<Case> cases = {
      {"start_light_1280x940.png", 2, 1280, 940},
      {"start_dark_1280x940.png", 1, 1280, 940},
      {"start_light_900x600.png", 2, 900, 600},
      {"start_dark_900x600.png", 1, 900, 600},
  };
  for (const auto& c : cases) {
    FakePortal portal(bus.address(), c.scheme);
    ASSERT_TRUE(portal.ok());
    GuiProc gui(quarn::testing::program_path("quarn_gui"), x, on_bus());
    const auto w = gui.window();
    ASSERT_TRUE(w) << c.name << gui.log();
    ASSERT_TRUE(x.resize(*w, c.width, c.height));
    // The pointer starts at the screen's centre, over the window: off it, the start page's scroll
    // bar is drawn at rest, as in the goldens.
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    const Rgb fill = c.scheme == 1 ? DARK_FILL : LIGHT_FILL;
    ASSERT_TRUE(steady_shot(gui, c.name, c.width, c.height, [&](const PngImage& s) { return page_area(s) == fill; }))
        << c.name << gui.log();
    EXPECT_EQ(golden_mismatch(gui.debug_dir() + "/" + c.name, goldens, c.name), "") << c.name;
  }
}

}  // namespace
}  // namespace quarn::gui
