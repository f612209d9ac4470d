// The Send and Receive pages under a private X server: the real program opened on each page, in
// both themes and at two sizes, against goldens kept in the tree (scripts/update_gui_goldens
// writes them anew).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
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

std::optional<long> differing_pixels(const std::string& got, const std::string& golden) {
  const auto r = testing::run_command({"compare", "-metric", "AE", "-fuzz", "2%", got, golden, "null:"});
  std::smatch m;
  static const std::regex number("^\\s*([0-9.eE+]+)");
  if (r.exit_code > 1 || !std::regex_search(r.output, m, number)) return std::nullopt;
  return static_cast<long>(std::stod(m[1]));
}

TEST(TransferPagesLook, ShotsMatchTheGoldens) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const bool update = std::getenv("QUARN_UPDATE_GUI_GOLDENS") != nullptr;
  const std::string goldens = QUARN_SOURCE_DIR "/gui/pages/tests/goldens/";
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
    GuiProc gui(QUARN_GUI_BIN, x, options);
    const auto w = gui.window();
    ASSERT_TRUE(w) << gui.log();
    ASSERT_EQ(x.run({"xdotool", "windowsize", std::to_string(*w), std::to_string(c.width), std::to_string(c.height)})
                  .exit_code,
              0);
    // The pointer leaves the window, so no hover shows in the shot.
    ASSERT_EQ(x.run({"xdotool", "mousemove", "1900", "1190"}).exit_code, 0);
    // Two shots alike in a row: the frame after a resize may still lay out for the old size.
    std::optional<PngImage> shot, last;
    ASSERT_TRUE(gui.wait_until([&] {
      last = std::exchange(shot, gui.shot(c.name));
      return shot && shot->width == c.width && shot->height == c.height && last && last->rgba == shot->rgba;
    })) << gui.log();
    const std::string got = gui.debug_dir() + "/" + c.name;
    if (update) {
      std::filesystem::create_directories(goldens);
      std::filesystem::copy_file(got, goldens + c.name, std::filesystem::copy_options::overwrite_existing);
      continue;
    }
    ASSERT_TRUE(std::filesystem::exists(goldens + c.name)) << "run scripts/update_gui_goldens";
    const auto differing = differing_pixels(got, goldens + c.name);
    ASSERT_TRUE(differing);
    EXPECT_LE(*differing, c.width * c.height / 500)
        << *differing << " pixels differ (shot kept at " << got << "; if the change is meant, run scripts/update_gui_goldens)";
  }
}

}  // namespace
}  // namespace quarn::gui
