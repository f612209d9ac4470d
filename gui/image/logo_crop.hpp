#pragma once
// The square a logo is cut from, in source pixels, and the logo made from it: the square's rules
// (at least 16 pixels, inside the picture), the zoom that names its size, corner drags with the
// opposite corner fixed, arrow-key nudges, and the encoding that fits the hub's logo limit.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "gui/image/decode_image.hpp"

namespace quarn::gui {

inline constexpr float LOGO_MIN_SIDE = 16;
inline constexpr int LOGO_MAX_OUTPUT = 512;
inline constexpr std::size_t LOGO_MAX_ENCODED = 524288;

struct CropSquare {
  std::uint32_t width = 0;   // of the source picture
  std::uint32_t height = 0;
  float center_x = 0;
  float center_y = 0;
  float side = 0;
  float zoom = 1;
};

// The largest square: the shorter side, at least 16.
float crop_limit(const CropSquare& crop);
// The square over the whole shorter side, centred, zoom 1.
CropSquare initial_crop(std::uint32_t width, std::uint32_t height);
// 16 ≤ side ≤ limit, the centre keeping the square inside, zoom = limit / side.
void clamp_crop(CropSquare& crop);
// The zoom slider's top: min(8, limit / 16), never below 1.
float zoom_maximum(const CropSquare& crop);
// The zoom slider moved: side = limit / zoom (both at least 1/128), then the clamp.
void set_crop_zoom(CropSquare& crop, float zoom);
// Corner `corner` (0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right) dragged by (dx, dy)
// source pixels: the opposite corner stays, the side grows by the drag's share along the diagonal
// up to the room the picture leaves in that direction; then the clamp.
void drag_crop_corner(CropSquare& crop, int corner, float dx, float dy);
// The square moved by (dx, dy), then the clamp.
void move_crop(CropSquare& crop, float dx, float dy);

struct EncodedLogo {
  std::string bytes;
  std::string mime;  // "image/png" or "image/jpeg"
  std::uint32_t side = 0;
  friend bool operator==(const EncodedLogo&, const EncodedLogo&) = default;
};

// The square cut from `image`, scaled to at most 512 pixels by Lanczos3 and encoded within
// 524,288 bytes: PNG first; then a picture with alpha tries PNG at 256 pixels, an opaque one JPEG
// quality 85 at the same size; then the side halves down to 32. None when nothing fits or an
// encoder fails.
std::optional<EncodedLogo> encode_brand_logo(const DecodedImage& image, const CropSquare& crop);

// "PNG · 12.3 KB 512×512": the format after "image/" in capitals, the size, the side twice.
std::string encoded_logo_label(const EncodedLogo& logo);

}  // namespace quarn::gui
