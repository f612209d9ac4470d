// What the window looks like under a private X server: the page area in the desktop's light or dark
// theme, followed live, and whole shots against goldens kept in the tree
// (scripts/update_gui_goldens writes them anew).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <utility>

#include "tests/support/gui/gui_proc.hpp"
#include "tests/support/gui/private_bus.hpp"
#include "tests/support/gui/xvfb_display.hpp"

namespace quarn::gui {
namespace {

using testing::FakePortal;
using testing::GuiOptions;
using testing::GuiProc;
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
    GuiProc gui(QUARN_GUI_BIN, x, on_bus());
    // The portal's answer arrives after the first frames; its wake-up draws the one that shows it.
    std::optional<PngImage> shot;
    EXPECT_TRUE(gui.wait_until([&] {
      shot = gui.shot();
      return shot && page_area(*shot) == c.want;
    })) << c.name << ": " << (shot ? fmt_rgb(page_area(*shot)) : "no shot") << gui.log();
    if (portal) EXPECT_GE(portal->reads(), 1) << c.name;
  }
}

TEST_F(LookTest, ThemeSwitchesLiveWithThePortal) {
  FakePortal portal(bus.address(), 1);
  ASSERT_TRUE(portal.ok());
  GuiProc gui(QUARN_GUI_BIN, x, on_bus());
  for (auto [scheme, want] : {std::pair{1u, DARK_FILL}, {2u, LIGHT_FILL}, {1u, DARK_FILL}}) {
    portal.set_color_scheme(scheme);
    std::optional<PngImage> shot;
    EXPECT_TRUE(gui.wait_until([&] {
      shot = gui.shot();
      return shot && page_area(*shot) == want;
    })) << scheme << gui.log();
  }
}

// How many pixels of `got` differ from `golden` by more than 2 %, by ImageMagick's compare.
std::optional<long> differing_pixels(const std::string& got, const std::string& golden) {
  const auto r = testing::run_command({"compare", "-metric", "AE", "-fuzz", "2%", got, golden, "null:"});
  std::smatch m;
  static const std::regex number("^\\s*([0-9.eE+]+)");
  if (r.exit_code > 1 || !std::regex_search(r.output, m, number)) return std::nullopt;
  return static_cast<long>(std::stod(m[1]));
}

TEST_F(LookTest, ShotsMatchTheGoldens) {
  const bool update = std::getenv("QUARN_UPDATE_GUI_GOLDENS") != nullptr;
  const std::string goldens = QUARN_SOURCE_DIR "/gui/shell/tests/goldens/";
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
    GuiProc gui(QUARN_GUI_BIN, x, on_bus());
    const auto w = gui.window();
    ASSERT_TRUE(w) << c.name << gui.log();
    ASSERT_EQ(x.run({"xdotool", "windowsize", std::to_string(*w), std::to_string(c.width), std::to_string(c.height)})
                  .exit_code,
              0);
    // The pointer starts at the screen's centre, over the window: off it, the start page's scroll
    // bar is drawn at rest, as in the goldens.
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    const Rgb fill = c.scheme == 1 ? DARK_FILL : LIGHT_FILL;
    // Two shots alike in a row: the frame after a resize may still lay out for the old size.
    std::optional<PngImage> shot, last;
    ASSERT_TRUE(gui.wait_until([&] {
      last = std::exchange(shot, gui.shot(c.name));
      return shot && shot->width == c.width && shot->height == c.height && page_area(*shot) == fill && last &&
             last->rgba == shot->rgba;
    })) << c.name << gui.log();
    const std::string got = gui.debug_dir() + "/" + c.name;
    if (update) {
      std::filesystem::copy_file(got, goldens + c.name, std::filesystem::copy_options::overwrite_existing);
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(goldens + c.name)) << c.name << ": run scripts/update_gui_goldens";
    const auto differing = differing_pixels(got, goldens + c.name);
    ASSERT_TRUE(differing) << c.name;
    EXPECT_LE(*differing, c.width * c.height / 500) << c.name << ": " << *differing << " pixels differ (shot kept at "
                                                     << got << "; if the change is meant, run scripts/update_gui_goldens)";
  }
}

}  // namespace
}  // namespace quarn::gui
