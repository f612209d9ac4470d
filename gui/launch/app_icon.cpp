#include "gui/launch/app_icon.hpp"

#include <algorithm>

namespace quarn::gui {
namespace {

// A channel value cut toward zero and held within a byte.
std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v), 0, 255)); }

double band_distance(double p) {
  if (p < 14.0) return 14.0 - p;
  if (p > 50.0) return p - 50.0;
  return 0.0;
}

// Where an edge from (h0, v0) to (h1, v1) crosses the row at v.
double edge_at(double h0, double v0, double h1, double v1, double v) { return h0 + (h1 - h0) * (v - v0) / (v1 - v0); }

// Even-odd fill over the bolt's four slanted edges, each counting for its own band of rows.
bool in_bolt(double h, double v) {
  if (v < 0.14 || v >= 0.87) return false;
  int crossings = 0;
  auto count = [&](bool rows, double boundary) {
    if (rows && boundary > h) ++crossings;
  };
  count(v >= 0.14 && v < 0.52, edge_at(0.56, 0.14, 0.34, 0.52, v));
  count(v >= 0.14 && v < 0.455, edge_at(0.56, 0.14, 0.51, 0.455, v));
  count(v >= 0.455 && v < 0.87, edge_at(0.665, 0.455, 0.44, 0.87, v));
  count(v >= 0.52 && v < 0.87, edge_at(0.49, 0.52, 0.44, 0.87, v));
  return crossings % 2 == 1;
}

}  // namespace

IconImage render_app_icon() {
  IconImage img{APP_ICON_SIZE, APP_ICON_SIZE, std::vector<std::uint8_t>(APP_ICON_SIZE * APP_ICON_SIZE * 4, 0)};
  for (int y = 0; y < APP_ICON_SIZE; ++y) {
    const double v = (y + 0.5) / APP_ICON_SIZE;
    const double g = y / 63.0;
    for (int x = 0; x < APP_ICON_SIZE; ++x) {
      const double h = (x + 0.5) / APP_ICON_SIZE;
      const double dx = band_distance(x + 0.5);
      const double dy = band_distance(y + 0.5);
      std::uint8_t* px = &img.rgba[static_cast<std::size_t>(y * APP_ICON_SIZE + x) * 4];
      if (dx * dx + dy * dy > 196.0) continue;  // outside the rounded square: transparent
      if (in_bolt(h, v)) {
        px[0] = 255;
        px[1] = channel(226.0 - 58.0 * g);
        px[2] = channel(92.0 - 92.0 * g);
      } else {
        px[0] = channel(88.0 - 65.0 * g);
        px[1] = channel(166.0 - 74.0 * g);
        px[2] = channel(255.0 - 41.0 * g);
      }
      px[3] = 255;
    }
  }
  return img;
}

}  // namespace quarn::gui
