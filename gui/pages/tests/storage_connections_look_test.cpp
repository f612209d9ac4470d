// The storage page's connection editor and saved-connection rows under a private X server: the
// editor at two sizes in both themes against goldens (its secret only ever as the mask), and the
// rows' badges and status dots by the pixels they paint.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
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
using quarn::testing::golden_mismatch;
using quarn::testing::PngImage;
using quarn::testing::PrivateBus;
using quarn::testing::ShownItem;
using quarn::testing::steady_shot;
using quarn::testing::XvfbDisplay;

// The editor test searches the scene's items and log for this text, which means something only
// while the scene fills the secret field with the same text: change both together.
constexpr const char* SECRET = "typed-secret-never-shown";

// One golden's settings. The scheme is what the portal reports, while the theme only goes into the
// file name, so the two must agree: "light" with 2, "dark" with 1.
struct EditorShotSize {
  const char* theme;
  unsigned scheme;  // the portal's colour scheme: 1 dark, 2 light
  int width, height;
  // For example, name("storage_editor") on the light 900 by 600 entry gives
  // storage_editor_light_900x600.png.
  std::string name(const char* what) const {
    return std::string(what) + "_" + theme + "_" + std::to_string(width) + "x" + std::to_string(height) + ".png";
  }
};

// The program gets the same bus as the FakePortal, which is how it can read the colour scheme. The
// scene is chosen through the environment.
GuiOptions storage_scene_options(const PrivateBus& bus, const char* scene, std::pair<int, int> size = {1280, 940}) {
  GuiOptions options;
  options.bus_address = bus.address();
  options.env["QUARN_GUI_SCENE"] = scene;
  options.window_size = size;
  return options;
}

TEST(StorageConnectionsLook, TheEditorMatchesTheGoldensAndShowsOnlyTheMask) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  quarn::testing::TempDir kept{"quarn-storage-editor-look"};
  const std::string goldens = quarn::testing::source_path("gui/pages/tests/goldens/").string();
  for (const EditorShotSize& size : {EditorShotSize{"light", 2, 1280, 940}, EditorShotSize{"dark", 1, 1280, 940}, EditorShotSize{"light", 2, 900, 600},
                           EditorShotSize{"dark", 1, 900, 600}}) {
    const std::string name = size.name("storage_editor");
    SCOPED_TRACE(name);
    // Declared before the program, so it is already up when the program starts and, destroyed in
    // reverse order, outlives it.
    FakePortal portal(bus.address(), size.scheme);
    ASSERT_TRUE(portal.ok());
    GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x,
                storage_scene_options(bus, "storage-editor", {size.width, size.height}));
    const auto window = gui.window();
    ASSERT_TRUE(window) << gui.log();
    ASSERT_TRUE(x.resize(*window, size.width, size.height));
    ASSERT_TRUE(gui.wait_until([&] { return gui.item("##s3.field.secret").has_value(); })) << gui.log();
    (void)x.run({"xdotool", "mousemove", "1900", "1190"});  // no hover in the shot
    const std::optional<PngImage> shot = steady_shot(gui, name, size.width, size.height);
    ASSERT_TRUE(shot) << gui.log();
    // These two searches cover text only; what the field paints is covered by the golden.
    EXPECT_EQ(gui.items_text().find(SECRET), std::string::npos);
    EXPECT_EQ(gui.log().find(SECRET), std::string::npos);
    const std::string path = kept.path() + "/" + name;
    // steady_shot leaves its picture in the program's debug folder under the given name. The
    // comparison works on a copy in the test's own folder.
    std::filesystem::copy_file(gui.debug_dir() + "/" + name, path, std::filesystem::copy_options::overwrite_existing);
    // An empty string means the picture matches.
    EXPECT_EQ(golden_mismatch(path, goldens, name), "");
  }
}

// Lays a colour over a pixel channel by channel; the pixel's own alpha is ignored. For example,
// MINIO's red 199 at 41/255 over 255 gives 255 - 56 * 0.161, rounded to 246.
std::array<int, 3> badge_blend(std::array<int, 4> under, std::array<int, 3> over, double alpha) {
  std::array<int, 3> out{};
  for (int c = 0; c < 3; ++c) out[c] = static_cast<int>(std::lround(under[c] * (1 - alpha) + over[c] * alpha));
  return out;
}

// Allows 6 steps either way in each channel and ignores alpha.
void expect_pixel_near(std::array<int, 4> got, std::array<int, 3> want, const std::string& what) {
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 6) << what << " channel " << c;
}

TEST(StorageConnectionsLook, TheRowsPaintTheirBadgesAndStatusDots) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  constexpr std::array<int, 3> MINIO{0xc7, 0x2e, 0x49}, GREY{107, 114, 128}, GREEN{55, 170, 95}, AMBER{220, 160, 60};
  // The dot changes rows between the scenes: the first has a green one on MinIO and none on Azure,
  // the second an amber one on Azure and none on MinIO.
  for (const char* scene : {"storage-list", "storage-list-connecting"}) {
    for (unsigned scheme : {1u, 2u}) {
      const std::string trace = std::string(scene) + (scheme == 1 ? " dark" : " light");
      SCOPED_TRACE(trace);
      FakePortal portal(bus.address(), scheme);
      ASSERT_TRUE(portal.ok());
      GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, storage_scene_options(bus, scene));
      const auto window = gui.window();
      ASSERT_TRUE(window) << gui.log();
      ASSERT_TRUE(x.resize(*window, 1280, 940));
      ASSERT_TRUE(gui.wait_until([&] { return gui.item("storage.badge:scene-old").has_value(); })) << gui.log();
      (void)x.run({"xdotool", "mousemove", "1900", "1190"});
      const std::optional<PngImage> shot = steady_shot(gui, "storage_list.png", 1280, 940);
      ASSERT_TRUE(shot) << gui.log();
      const auto badge = [&](const char* id) { return gui.item(std::string("storage.badge:") + id); };
      const std::optional<ShownItem> minio = badge("scene-minio"), old = badge("scene-old"), azure = badge("scene-azure");
      ASSERT_TRUE(minio && old && azure);
      // The size is pinned because the sample points below are fixed offsets into a 34-point
      // badge.
      EXPECT_EQ(minio->width, 34);
      EXPECT_EQ(minio->height, 34);
      const auto left = static_cast<int>(minio->x), top = static_cast<int>(minio->y);
      // The page beside the badge, then the fill inside its left edge and the outline over it on
      // its top edge.
      const auto page = shot->at(left - 3, minio->cy());
      const auto fill = shot->at(left + 4, minio->cy());
      expect_pixel_near(fill, badge_blend(page, MINIO, 41 / 255.0), "fill");
      // The outline is blended over the fill, not over the page, so the sampled fill is the base
      // here.
      expect_pixel_near(shot->at(minio->cx(), top), badge_blend(fill, MINIO, 128 / 255.0), "outline");
      // An unknown provider: the grey fill, and the bucket's rim 4.17 points above the centre in
      // grey: of the rows around it, the one the line covers most is the fill moved towards grey
      // by the same share in every channel.
      const auto grey_fill = shot->at(static_cast<int>(old->x) + 4, old->cy());
      // Uses the page colour sampled beside the MinIO badge, so both rows must lie on the same
      // background.
      expect_pixel_near(grey_fill, badge_blend(page, GREY, 41 / 255.0), "grey fill");
      double best = 0;
      std::array<double, 3> share{};
      // The centre of a 34-point badge is 17 down, which puts the rim at 12.83; rows 10 to 15
      // enclose it however the line falls on the pixels.
      for (int y = static_cast<int>(old->y) + 10; y <= static_cast<int>(old->y) + 15; ++y) {
        const auto p = shot->at(old->cx(), y);
        std::array<double, 3> s{};
        // How far the pixel has moved from the fill (0) to full grey (1). On a white page the
        // fill's blue is 235, so a blue of 149 gives (149 - 235) / (128 - 235), about 0.8.
        for (int c = 0; c < 3; ++c) s[c] = (p[c] - grey_fill[c]) / double(GREY[c] - grey_fill[c]);
        if (s[2] > best) best = s[2], share = s;
      }
      EXPECT_GT(best, 0.6) << "grey bucket rim";
      // Equal shares in all channels mean the line is grey; a tinted one would move the channels
      // by different amounts.
      EXPECT_NEAR(share[0], share[2], 0.15) << "grey bucket rim";
      EXPECT_NEAR(share[1], share[2], 0.15) << "grey bucket rim";
      // The status dot sits 2 points inside the bottom-right corner, ringed in the page's colour.
      const auto at = [&](const ShownItem& b, int dy) {
        // 32 is the badge's 34 less the 2 points inset. A dy of 0 samples the dot's centre, 5 a
        // point below its coloured part.
        return shot->at(static_cast<int>(b.x + 32), static_cast<int>(b.y + 32 + dy));
      };
      const auto far_from = [](std::array<int, 4> p, std::array<int, 3> c) {
        // A match by expect_pixel_near differs by at most 18 over the three channels, so more than
        // 60 is clearly another colour.
        return std::abs(p[0] - c[0]) + std::abs(p[1] - c[1]) + std::abs(p[2] - c[2]) > 60;
      };
      if (std::string(scene) == "storage-list") {
        expect_pixel_near(at(*minio, 0), GREEN, "connected and connecting");
        expect_pixel_near(at(*minio, 5), {page[0], page[1], page[2]}, "ring");
        EXPECT_TRUE(far_from(at(*azure, 0), GREEN) && far_from(at(*azure, 0), AMBER)) << "no dot on Azure";
      } else {
        expect_pixel_near(at(*azure, 0), AMBER, "connecting");
        EXPECT_TRUE(far_from(at(*minio, 0), GREEN) && far_from(at(*minio, 0), AMBER)) << "no dot on MinIO";
      }
      EXPECT_EQ(gui.item("storage.connection:scene-old")->label, "Old store");
    }
  }
}

TEST(StorageConnectionsLook, AClickOnARowWhileTheEditorIsOpenChangesNothing) {
  XvfbDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  PrivateBus bus;
  ASSERT_TRUE(bus.ok()) << bus.error();
  FakePortal portal(bus.address(), 1);
  ASSERT_TRUE(portal.ok());
  GuiProc gui(quarn::testing::program_path("quarn_gui_scene"), x, storage_scene_options(bus, "storage-editor"));
  const auto window = gui.window();
  ASSERT_TRUE(window) << gui.log();
  ASSERT_TRUE(x.resize(*window, 1280, 940));
  ASSERT_TRUE(gui.wait_until([&] { return gui.item("storage.connection:scene-azure").has_value(); })) << gui.log();
  (void)x.run({"xdotool", "mousemove", "1900", "1190"});
  // Taken with the pointer parked away from the rows, as is the later shot, so hover cannot cause
  // a difference between them.
  const auto before = steady_shot(gui, "before.png", 1280, 940);
  ASSERT_TRUE(before) << gui.log();
  const auto selected = gui.item("storage.connection:scene-minio"), other = gui.item("storage.connection:scene-azure");
  ASSERT_TRUE(selected && other);
  // The row is greyed while the editor is open; the click below is still a real one at its centre.
  EXPECT_FALSE(other->enabled);
  ASSERT_TRUE(x.click(*window, other->centre()));
  (void)x.run({"xdotool", "mousemove", "1900", "1190"});
  const auto after = steady_shot(gui, "after.png", 1280, 940);
  ASSERT_TRUE(after) << gui.log();
  // The selection's fill stays on the first row and the clicked one stays plain; the editor stays.
  const auto right_edge = [](const ShownItem& i) {
    // A point 3 in from the row's right and top edges, to read its background rather than its
    // content.
    return std::pair{static_cast<int>(i.x + i.width - 3), static_cast<int>(i.y + 3)};
  };
  for (const ShownItem& row : {*selected, *other}) {
    const auto [px, py] = right_edge(row);
    EXPECT_EQ(before->at(px, py), after->at(px, py)) << row.label;
  }
  // The two rows must differ before the click. If selected and plain looked alike at this point,
  // the comparisons above would hold even if the selection had moved.
  EXPECT_NE(before->at(right_edge(*selected).first, right_edge(*selected).second),
            before->at(right_edge(*other).first, right_edge(*other).second));
  EXPECT_TRUE(gui.item("##s3.field.secret").has_value());
}

}  // namespace
}  // namespace quarn::gui
