// The first-run security-level dialog under a private X server: the real program with no level
// chosen, at two sizes in both themes, against goldens kept in the tree (scripts/update_gui_goldens
// writes them anew), and its backdrop: the page colour blended with black at 180/255.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

bool drawn(const GuiProc& gui, const std::string& id) {
  std::ifstream in(gui.debug_dir() + "/items.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return text.find("\"id\":\"" + id + "\"") != std::string::npos;
}

// The program at `size` in `scheme` (1 dark, 2 light), `chosen` or not, until two shots agree.
std::optional<PngImage> settled_shot(const XvfbDisplay& x, const std::string& bus, unsigned scheme, int width,
                                     int height, bool chosen, const std::string& name, const std::string& keep_dir,
                                     std::string* path) {
  FakePortal portal(bus, scheme);
  if (!portal.ok()) return std::nullopt;
  GuiOptions options;
  options.bus_address = bus;
  if (!chosen) options.security_level.reset();
  GuiProc gui(QUARN_GUI_BIN, x, options);
  const auto w = gui.window();
  if (!w) return std::nullopt;
  if (!x.resize(*w, width, height))
    return std::nullopt;
  const std::string marker = chosen ? "menu_icon_button" : "security.continue";
  if (!gui.wait_until([&] { return drawn(gui, marker); })) return std::nullopt;
  (void)x.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
  auto shot = steady_shot(gui, name, width, height);
  if (!shot) return std::nullopt;
  // The debug folder goes with the program: the shot is kept in the test's folder.
  *path = keep_dir + "/" + name;
  std::filesystem::copy_file(gui.debug_dir() + "/" + name, *path, std::filesystem::copy_options::overwrite_existing);
  return shot;
}

TEST(LevelDialogLook, ShotsMatchTheGoldensOverABackdropAt180) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  const std::string goldens = QUARN_SOURCE_DIR "/gui/security/tests/goldens/";
  quarn::testing::TempDir kept("quarn-level-look");
  struct Case {
    const char* name;
    unsigned scheme;
    int width, height;
  };
  const Case cases[] = {
      {"level_light_1280x940.png", 2, 1280, 940},
      {"level_dark_1280x940.png", 1, 1280, 940},
      {"level_light_900x600.png", 2, 900, 600},
      {"level_dark_900x600.png", 1, 900, 600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got, plain_path;
    const auto dialog = settled_shot(x, bus.address(), c.scheme, c.width, c.height, false, c.name, kept.path(), &got);
    ASSERT_TRUE(dialog);
    const auto plain = settled_shot(x, bus.address(), c.scheme, c.width, c.height, true, std::string("plain_") + c.name,
                                    kept.path(), &plain_path);
    ASSERT_TRUE(plain);
    // Corners of the page area, far from the centred window.
    for (const auto& [px, py] : {std::pair{c.width - 24, 24}, std::pair{c.width - 24, c.height - 80}}) {
      const auto over = dialog->at(px, py), under = plain->at(px, py);
      for (int ch = 0; ch < 3; ++ch)
        EXPECT_NEAR(over[ch], std::lround(under[ch] * 75.0 / 255.0), 2) << px << "," << py << " channel " << ch;
    }
    EXPECT_EQ(golden_mismatch(got, goldens, c.name), "");
  }
}

}  // namespace
}  // namespace quarn::gui
