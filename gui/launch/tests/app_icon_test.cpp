#include <gtest/gtest.h>

#include <array>

#include "gui/launch/app_icon.hpp"

namespace quarn::gui {
namespace {

std::array<int, 4> pixel(const IconImage& img, int x, int y) {
  const auto* p = &img.rgba[static_cast<std::size_t>(y * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(AppIcon, CornersEdgeAndBolt) {
  const IconImage img = render_app_icon();
  ASSERT_EQ(img.width, 64);
  ASSERT_EQ(img.height, 64);
  ASSERT_EQ(img.rgba.size(), 16384u);
  for (auto [x, y] : {std::pair{0, 0}, {63, 0}, {0, 63}, {63, 63}})
    EXPECT_EQ(pixel(img, x, y), (std::array<int, 4>{0, 0, 0, 0})) << x << "," << y;
  EXPECT_EQ(pixel(img, 32, 0), (std::array<int, 4>{88, 166, 255, 255}));
  // The bolt at the centre: red 255, green and blue on the row's gradient (g = 32/63).
  EXPECT_EQ(pixel(img, 32, 32), (std::array<int, 4>{255, 196, 45, 255}));
  // Beside the bolt on the same row the blue square shows.
  EXPECT_EQ(pixel(img, 16, 32), (std::array<int, 4>{54, 128, 234, 255}));
  // Rows above and below the bolt have none.
  for (int x = 0; x < 64; ++x) {
    EXPECT_NE(pixel(img, x, 5)[0], 255) << x;
    EXPECT_NE(pixel(img, x, 60)[0], 255) << x;
  }
}

TEST(AppIcon, EveryCallDrawsTheSameImage) { EXPECT_EQ(render_app_icon().rgba, render_app_icon().rgba); }

}  // namespace
}  // namespace quarn::gui
