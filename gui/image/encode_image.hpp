#pragma once
// Encoders for pictures made here: PNG through libpng (fast compression, every row filter tried),
// and baseline JFIF JPEG through libjpeg-turbo.

#include <string>

#include "gui/image/decode_image.hpp"

namespace quarn::gui {

// RGBA when the image has alpha, else RGB; an error with libpng's reason on failure.
Result<std::string> encode_png(const DecodedImage& image);
// 8-bit RGB (alpha dropped) at `quality` (1-100).
Result<std::string> encode_jpeg(const DecodedImage& image, int quality);

}  // namespace quarn::gui
