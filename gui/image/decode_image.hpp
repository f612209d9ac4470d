#pragma once
// Pictures from outside (account pictures, logos) as 8-bit straight-alpha RGBA: PNG through
// libpng, JPEG through libjpeg-turbo, WebP through libwebp, the format told by the data's first
// bytes. The size is read from the header and checked against the caller's bound before any
// pixel memory is taken, so a header that claims a huge picture costs nothing.

#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace quarn::gui {

struct DecodedImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top first
  bool alpha = true;               // the source format carries transparency (PNG with alpha or tRNS, WebP)
};

enum class ImageFormat { Unknown, Png, Jpeg, Webp };

// The format the data's signature names.
ImageFormat sniff_image_format(std::span<const std::uint8_t> data);

// The picture, or an Invalid error: "not a PNG, JPEG or WebP image", "image too large (W×H, at most
// M×M)", "image too large (W×H, at most N megapixels)", "bad PNG image: …" (and JPEG, WebP) with
// the decoder's reason. `max_pixels` 0 sets no bound on the pixel count beyond the sides'.
Result<DecodedImage> decode_image(std::span<const std::uint8_t> data, int max_side = 4096, std::uint64_t max_pixels = 0);

}  // namespace quarn::gui
