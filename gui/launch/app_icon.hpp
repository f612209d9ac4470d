#pragma once
// The program's icon, drawn in code: a blue rounded square with a yellow-to-orange bolt, 64 × 64
// RGBA pixels (straight alpha, rows top first). The window shell hands it to the window manager.

#include <cstdint>
#include <vector>

namespace quarn::gui {

struct IconImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
};

inline constexpr int APP_ICON_SIZE = 64;

IconImage render_app_icon();

}  // namespace quarn::gui
