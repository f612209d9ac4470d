/*
 * Tests the shell's helpers as plain functions on literal values, without opening a window.
 * Geometry goes through join_ini and split_ini, which must undo each other, and through
 * restorable, which accepts or refuses it against the monitors' work areas. The last two tests
 * cover the clear colour's encoding and the file names of shot requests.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "gui/shell/debug_shot.hpp"
#include "gui/shell/shell.hpp"
#include "gui/shell/window_geometry.hpp"

namespace quarn::gui {
namespace {

TEST(WindowGeometry, IniSectionRoundTripKeepsTheToolkitsPart) {
  const std::string toolkit = "[Window][A]\nPos=1,2\nSize=3,4\n\n[Table][0x1]\nColumn 0 Width=5\n\n";
  const std::string joined = join_ini(toolkit, {10, 20, 1100, 800});
  const IniParts parts = split_ini(joined);
  EXPECT_EQ(parts.toolkit, toolkit);
  EXPECT_EQ(parts.geometry, (WindowGeometry{10, 20, 1100, 800}));
  // Our section in the middle, or written twice, still comes out whole and once.
  const IniParts again = split_ini("[Quarn][Window]\nPos=1,1\nSize=900,600\n" + toolkit);
  EXPECT_EQ(again.toolkit, toolkit);
  EXPECT_EQ(again.geometry, (WindowGeometry{1, 1, 900, 600}));
}

TEST(WindowGeometry, BrokenSectionsGiveNoGeometry) {
  for (const char* text : {"[Quarn][Window]\nPos=1,x\nSize=900,600\n", "[Quarn][Window]\nSize=900,600\n",
                           "[Quarn][Window]\nPos=1,1\nSize=0,600\n", "[Quarn][Window]\nPos=1,1\nSize=900;600\n", ""})
    EXPECT_FALSE(split_ini(text).geometry) << text;
}

TEST(WindowGeometry, RestoredOnlyWhollyInsideOneWorkArea) {
  const std::vector<WorkArea> two = {{0, 0, 1920, 1040}, {1920, 0, 1280, 1024}};
  struct Case {
    WindowGeometry g;
    bool want;
  };
  // Edges may touch: 100 + 940 = 1040 fits the first area's height exactly, while 200 + 940 = 1140
  // does not. The second area ends at 1920 + 1280 = 3200, so 2000 + 1000 lies inside it.
  const std::vector<Case> cases = {
      {{0, 0, 1920, 1040}, true},      {{100, 100, 1280, 940}, true},  {{2000, 50, 1000, 900}, true},
      {{1500, 50, 1000, 900}, false},  // across both monitors
      {{-10, 0, 1280, 940}, false},    {{100, 200, 1280, 940}, false},  // below the work area
      {{100, 100, 899, 700}, false},   {{100, 100, 1000, 599}, false},  // under the minimum
  };
  for (const auto& c : cases)
    EXPECT_EQ(restorable(c.g, two, 900, 600).has_value(), c.want) << c.g.x << "," << c.g.y << " " << c.g.width;
  EXPECT_FALSE(restorable(std::nullopt, two, 900, 600));
  EXPECT_FALSE(restorable(WindowGeometry{0, 0, 1000, 700}, {}, 900, 600));
}

TEST(ShellColour, ClearColourEncodesBackToTheBytes) {
  // The palette's backdrops go out as linear values and must clear to the same bytes.
  for (int byte : {0, 10, 11, 32, 243, 246, 251, 255}) {
    const double c = byte / 255.0;
    // The sRGB decoding with its constants scaled by 255 (12.92 * 255 = 3294.6, 0.055 * 255 =
    // 14.025); bytes 10 and 11 sit either side of the switch from the linear piece to the power
    // curve.
    const float linear = static_cast<float>(byte <= 10 ? byte / 3294.6 : std::pow((byte + 14.025) / 269.025, 2.4));
    EXPECT_NEAR(linear_to_srgb(linear), c, 0.5 / 255.0) << byte;
  }
}

TEST(DebugShot, RequestNames) {
  EXPECT_EQ(shot_name(""), "shot.png");
  EXPECT_EQ(shot_name("light.png\n"), "light.png");
  // A slash, a leading dot or an ending other than .png gives the default name, not a trimmed one.
  EXPECT_EQ(shot_name("../evil.png"), "shot.png");
  EXPECT_EQ(shot_name("a/b.png"), "shot.png");
  EXPECT_EQ(shot_name(".hidden.png"), "shot.png");
  EXPECT_EQ(shot_name("notes.txt"), "shot.png");
}

}  // namespace
}  // namespace quarn::gui
