#pragma once
// Resampling of straight-alpha RGBA pictures by a separable filter: each output pixel is the
// weighted mean of the source pixels under the filter, which is stretched by the scale factor when
// shrinking so that every source pixel counts. Colours are weighted by their alpha, so a
// transparent pixel lends no colour to its neighbours. Work is in floats; the result is rounded
// once at the end.

#include "gui/image/decode_image.hpp"

namespace quarn::gui {

enum class ResizeFilter {
  Triangle,  // linear: support 1
  Lanczos3,  // sinc windowed by sinc: support 3
};

// `image` at `width` × `height` (each at least 1); `alpha` is carried over.
DecodedImage resize_image(const DecodedImage& image, int width, int height, ResizeFilter filter);

// The size that fits `image` inside `box` × `box` with its aspect ratio kept (each side at least 1,
// rounded); the image's own size when it fits already.
std::pair<int, int> fit_within(int width, int height, int box);

// The `side` × `side` square of `image` at (x, y), which must lie inside it.
DecodedImage cut_square(const DecodedImage& image, int x, int y, int side);

}  // namespace quarn::gui
