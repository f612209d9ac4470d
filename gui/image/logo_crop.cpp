/*
 * Keeps a square crop in source pixels and encodes what it covers as a logo. Zooming, corner drags
 * and moves change the square and end in clamp_crop, which restores the limits and recomputes zoom
 * from the side, so the side is the real state and zoom follows it. encode_brand_logo rounds the
 * float square to whole pixels, cuts it once, then tries sizes and formats until one fits the byte
 * limit.
 */
#include "gui/image/logo_crop.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "gui/format/format.hpp"
#include "gui/image/encode_image.hpp"
#include "gui/image/resize_image.hpp"

namespace quarn::gui {

float crop_limit(const CropSquare& crop) {
  return std::max(static_cast<float>(std::min(crop.width, crop.height)), LOGO_MIN_SIDE);
}

CropSquare initial_crop(std::uint32_t width, std::uint32_t height) {
  CropSquare c{width, height, width / 2.f, height / 2.f, 0, 1};
  c.side = crop_limit(c);
  return c;
}

// The side is settled first because the centre's bounds and the zoom depend on it. In a 300×200
// picture, side 100 with centre x 20 gives half 50, so the centre moves to 50 and zoom becomes 2.
void clamp_crop(CropSquare& crop) {
  const float m = crop_limit(crop);
  // NaN would pass through the std::max and std::min below, as comparisons with it are false.
  if (!std::isfinite(crop.side)) crop.side = LOGO_MIN_SIDE;
  crop.side = std::min(std::max(crop.side, LOGO_MIN_SIDE), m);
  const float half = crop.side / 2;
  // A picture smaller than the square (never opened) keeps the square's centre at its half side.
  auto keep_inside = [&](float centre, std::uint32_t extent) {
    if (!std::isfinite(centre)) centre = extent / 2.f;
    return std::max(half, std::min(centre, static_cast<float>(extent) - half));
  };
  crop.center_x = keep_inside(crop.center_x, crop.width);
  crop.center_y = keep_inside(crop.center_y, crop.height);
  crop.zoom = m / crop.side;
}

float zoom_maximum(const CropSquare& crop) { return std::max(1.f, std::min(8.f, crop_limit(crop) / 16.f)); }

void set_crop_zoom(CropSquare& crop, float zoom) {
  constexpr float least = 1.f / 128;
  crop.zoom = zoom;
  // With a limit of 200, zoom 20 asks for side 10; the clamp raises that to 16 and zoom becomes
  // 12.5. Zoom 0 asks for a huge side, which ends as the limit at zoom 1.
  crop.side = std::isfinite(zoom) ? std::max(crop_limit(crop), least) / std::max(zoom, least) : LOGO_MIN_SIDE;
  clamp_crop(crop);
}

void drag_crop_corner(CropSquare& crop, int corner, float dx, float dy) {
  static constexpr float GROWTH[4][2] = {{-0.5f, -0.5f}, {0.5f, -0.5f}, {-0.5f, 0.5f}, {0.5f, 0.5f}};
  corner = std::clamp(corner, 0, 3);
  const float dir_x = corner == 1 || corner == 3 ? 1.f : -1.f;
  const float dir_y = corner >= 2 ? 1.f : -1.f;
  // Half the sum of the outward movements: the bottom-right corner dragged by (10, 20) adds 15, as
  // does the top-left one dragged by (-10, -20).
  const float g = GROWTH[corner][0] * dx + GROWTH[corner][1] * dy;
  const float half = crop.side / 2;
  const float anchor_x = crop.center_x - dir_x * half, anchor_y = crop.center_y - dir_y * half;
  const float room_x = dir_x > 0 ? static_cast<float>(crop.width) - anchor_x : anchor_x;
  const float room_y = dir_y > 0 ? static_cast<float>(crop.height) - anchor_y : anchor_y;
  // std::clamp needs an upper bound no lower than its lower one, so the room is raised to the
  // minimum side.
  const float largest = std::max(std::min(room_x, room_y), LOGO_MIN_SIDE);
  const float side = std::clamp(crop.side + g, LOGO_MIN_SIDE, largest);
  crop.side = side;
  crop.center_x = anchor_x + dir_x * side / 2;
  crop.center_y = anchor_y + dir_y * side / 2;
  clamp_crop(crop);
}

void move_crop(CropSquare& crop, float dx, float dy) {
  crop.center_x += dx;
  crop.center_y += dy;
  clamp_crop(crop);
}

std::optional<EncodedLogo> encode_brand_logo(const DecodedImage& image, const CropSquare& crop) {
  if (image.width < 1 || image.height < 1) return std::nullopt;
  const int shorter = std::min(image.width, image.height);
  const int s = std::clamp(static_cast<int>(std::lround(crop.side)), 1, shorter);
  // Rounding can push the square over the edge: in a 300-wide picture, side 100.5 at centre 249.75
  // rounds to 101 with left 200, which is drawn back to 199. cut_square relies on this.
  const int x = std::clamp(static_cast<int>(std::lround(crop.center_x - crop.side / 2)), 0, image.width - s);
  const int y = std::clamp(static_cast<int>(std::lround(crop.center_y - crop.side / 2)), 0, image.height - s);
  const DecodedImage cut = cut_square(image, x, y, s);
  int n = std::min(s, LOGO_MAX_OUTPUT);
  for (;;) {
    // Scaled from the full cut at each step, not from the last result, so losses do not add up.
    const DecodedImage sized = n == s ? cut : resize_image(cut, n, n, ResizeFilter::Lanczos3);
    auto png = encode_png(sized);
    if (!png) return std::nullopt;
    if (png->size() <= LOGO_MAX_ENCODED) return EncodedLogo{std::move(*png), "image/png", static_cast<std::uint32_t>(n)};
    // The format's flag decides, not the pixels. JPEG would drop transparency, so such a picture
    // stays PNG: 512, 256, 128, 64, 32, then none.
    if (image.alpha) {
      if (n >= 257) {
        n = 256;
        continue;
      }
    } else {
      auto jpeg = encode_jpeg(sized, 85);
      if (!jpeg) return std::nullopt;
      if (jpeg->size() <= LOGO_MAX_ENCODED)
        return EncodedLogo{std::move(*jpeg), "image/jpeg", static_cast<std::uint32_t>(n)};
    }
    if (n < 33) return std::nullopt;
    n /= 2;
  }
}

std::string encoded_logo_label(const EncodedLogo& logo) {
  std::string format = logo.mime.starts_with("image/") ? logo.mime.substr(6) : logo.mime;
  for (char& c : format)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return fmt::format("{} \u00b7 {} {}\u00d7{}", format, format_bytes(static_cast<std::int64_t>(logo.bytes.size())),
                     logo.side, logo.side);
}

}  // namespace quarn::gui
