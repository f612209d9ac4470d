// The handle claim window of the real program under a private X server, in both themes, with the
// handle available and taken: the backdrop is the page blended with black at 180/255, the Claim
// button is filled with the accent while it carries a handle and faded while it does not; the shots
// match the goldens kept in the tree (scripts/update_gui_goldens writes them anew).

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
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
using quarn::testing::PrivateBus;
using quarn::testing::ShownItem;
using quarn::testing::XvfbDisplay;

constexpr int WIDTH = 1280, HEIGHT = 940;

bool drawn(const GuiProc& gui, const std::string& id) {
  std::ifstream in(gui.debug_dir() + "/items.json");
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return text.find("\"id\":\"" + id + "\"") != std::string::npos;
}

struct Shot {
  std::optional<PngImage> image;
  std::optional<ShownItem> claim;
};

// The scene program (the plain program when `scene` is empty) at 1280 × 940 until two shots agree,
// the shot kept in `keep` as `name`.
Shot settled(const XvfbDisplay& x, const std::string& bus, unsigned scheme, const std::string& scene,
             const std::string& name, const std::string& keep) {
  Shot out;
  FakePortal portal(bus, scheme);
  if (!portal.ok()) return out;
  GuiOptions options;
  options.bus_address = bus;
  if (!scene.empty()) options.env["QUARN_GUI_SCENE"] = scene;
  GuiProc gui(quarn::testing::program_path(scene.empty() ? "quarn_gui" : "quarn_gui_scene"), x, options);
  const auto w = gui.window();
  if (!w || !x.resize(*w, WIDTH, HEIGHT)) return out;
  const std::string marker = scene.empty() ? "menu_icon_button" : "tag.claim_cta";
  if (!gui.wait_until([&] { return drawn(gui, marker); })) return out;
  (void)x.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
  out.image = quarn::testing::steady_shot(gui, name, WIDTH, HEIGHT);
  if (!out.image) return out;
  std::filesystem::copy_file(gui.debug_dir() + "/" + name, keep + "/" + name,
                             std::filesystem::copy_options::overwrite_existing);
  if (!scene.empty()) out.claim = gui.item("tag.claim_cta");
  return out;
}

struct Theme {
  const char* name;
  unsigned scheme;  // the portal's colour scheme: 1 dark, 2 light
  std::array<int, 3> accent;
};

TEST(ClaimLook, TheBackdropDimsThePageAndClaimCarriesTheAccentOnlyWhenItCanClaim) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  quarn::testing::TempDir kept{"quarn-claim-look"};
  const std::string goldens = quarn::testing::source_path("gui/tags/tests/goldens/").string();
  for (const Theme& theme : {Theme{"light", 2, {0, 95, 184}}, Theme{"dark", 1, {0, 120, 212}}}) {
    SCOPED_TRACE(theme.name);
    const std::string suffix = std::string(theme.name) + ".png";
    const Shot plain = settled(x, bus.address(), theme.scheme, "", "plain_" + suffix, kept.path());
    ASSERT_TRUE(plain.image);
    for (const char* scene : {"claim-available", "claim-taken"}) {
      SCOPED_TRACE(scene);
      const Shot shot = settled(x, bus.address(), theme.scheme, scene, std::string(scene) + "_" + suffix, kept.path());
      ASSERT_TRUE(shot.image);
      ASSERT_TRUE(shot.claim);
      const std::string name = std::string(scene) + "_" + suffix;
      EXPECT_EQ(quarn::testing::golden_mismatch(kept.path() + "/" + name, goldens, name), "");
      // Corners of the page, far from the centred window.
      for (const auto& [px, py] : {std::pair{WIDTH - 24, 24}, std::pair{WIDTH - 24, HEIGHT - 80}, std::pair{24, HEIGHT - 24}}) {
        const auto o = shot.image->at(px, py), u = plain.image->at(px, py);
        for (int ch = 0; ch < 3; ++ch)
          EXPECT_NEAR(o[ch], std::lround(u[ch] * 75.0 / 255.0), 2) << px << "," << py << " channel " << ch;
      }
      // Inside the button, left of its label.
      const auto fill = shot.image->at(static_cast<int>(shot.claim->x + 8), shot.claim->cy());
      const bool available = std::string(scene) == "claim-available";
      EXPECT_EQ(shot.claim->enabled, available);
      for (int ch = 0; ch < 3; ++ch) {
        if (available) {
          EXPECT_NEAR(fill[ch], theme.accent[ch], 2) << "channel " << ch;
        }
      }
      if (!available) {
        EXPECT_GT(std::abs(fill[0] - theme.accent[0]) + std::abs(fill[1] - theme.accent[1]) + std::abs(fill[2] - theme.accent[2]), 40)
            << fill[0] << "," << fill[1] << "," << fill[2];
      }
    }
  }
}

}  // namespace
}  // namespace quarn::gui
