/*
 * Resizes RGBA pictures in two passes, and cuts squares from them. taps_for works out, for one
 * axis, which source pixels feed each output position and with what weights; resize_image runs it
 * once for the columns and once for the rows. Pixels go from bytes to premultiplied floats,
 * through an intermediate picture with the new width and the old height, and back to
 * straight-alpha bytes at the end. fit_within and cut_square stand apart from the filter.
 */
#include "gui/image/resize_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <vector>

namespace quarn::gui {
namespace {

double sinc(double x) {
  // The formula would be 0/0 here; 1 is its limit. This happens whenever a source pixel's centre
  // falls exactly on the output's.
  if (x == 0) return 1;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double support_of(ResizeFilter filter) { return filter == ResizeFilter::Lanczos3 ? 3.0 : 1.0; }

double weight(ResizeFilter filter, double x) {
  x = std::abs(x);
  if (filter == ResizeFilter::Triangle) return x < 1 ? 1 - x : 0;
  return x < 3 ? sinc(x) * sinc(x / 3) : 0;
}

// For each output position the first source index and its normalised weights.
struct Taps {
  std::vector<int> first;
  std::vector<int> count;
  std::vector<float> weights;  // `width` weights per output position, `count` of them used
  int width = 0;
};

Taps taps_for(int source, int target, ResizeFilter filter) {
  const double scale = static_cast<double>(source) / target;
  // Shrinking widens the filter by the scale; enlarging leaves it at its own width, so it still
  // reaches neighbouring pixels to blend.
  const double stretch = std::max(scale, 1.0);
  const double support = support_of(filter) * stretch;
  Taps t;
  t.width = static_cast<int>(std::ceil(support * 2)) + 2;
  t.first.resize(target);
  t.count.resize(target);
  t.weights.assign(static_cast<std::size_t>(target) * t.width, 0.f);
  for (int i = 0; i < target; ++i) {
    // Positions are pixel centres, hence the halves. Shrinking 8 to 4 with Triangle gives scale 2
    // and support 2: output 1 has centre 3 and takes pixels 1 to 4 with raw weights 0.25, 0.75,
    // 0.75, 0.25.
    const double centre = (i + 0.5) * scale;
    const int lo = std::max(0, static_cast<int>(std::floor(centre - support + 0.5)));
    const int hi = std::min(source, static_cast<int>(std::floor(centre + support + 0.5)));
    double sum = 0;
    std::vector<double> w;
    // The size check keeps one position's weights from running into the next one's slots in the
    // flat table.
    for (int j = lo; j < hi && static_cast<int>(w.size()) < t.width; ++j) {
      const double v = weight(filter, (j + 0.5 - centre) / stretch);
      w.push_back(v);
      sum += v;
    }
    if (w.empty() || sum == 0) {
      // Only when the filter found nothing under it: the nearest pixel.
      w.assign(1, 1.0);
      sum = 1;
      t.first[i] = std::clamp(static_cast<int>(centre), 0, source - 1);
    } else {
      t.first[i] = lo;
    }
    t.count[i] = static_cast<int>(w.size());
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value even at
    // the borders, where part of the filter is cut off.
    for (std::size_t k = 0; k < w.size(); ++k)
      t.weights[static_cast<std::size_t>(i) * t.width + k] = static_cast<float>(w[k] / sum);
  }
  return t;
}

// Lanczos3 has negative weights, so sums can overshoot next to sharp edges: -4.2 becomes 0 and
// 260.7 becomes 255.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

DecodedImage resize_image(const DecodedImage& image, int width, int height, ResizeFilter filter) {
  width = std::max(width, 1);
  height = std::max(height, 1);
  const int sw = image.width, sh = image.height;
  // Premultiplied floats, so that weights mix colour only where there is coverage.
  std::vector<float> src(static_cast<std::size_t>(sw) * sh * 4);
  for (std::size_t p = 0; p < static_cast<std::size_t>(sw) * sh; ++p) {
    const float a = image.rgba[p * 4 + 3];
    for (int c = 0; c < 3; ++c) src[p * 4 + c] = image.rgba[p * 4 + c] * a / 255.f;
    src[p * 4 + 3] = a;
  }
  // Rows first: sw → width on each of the sh rows.
  const Taps across = taps_for(sw, width, filter);
  // Only the width has changed here, so the second pass can take whole rows of this buffer with
  // one weight each.
  std::vector<float> mid(static_cast<std::size_t>(width) * sh * 4, 0.f);
  for (int y = 0; y < sh; ++y) {
    const float* row = src.data() + static_cast<std::size_t>(y) * sw * 4;
    float* out = mid.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const float* w = across.weights.data() + static_cast<std::size_t>(x) * across.width;
      float acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < across.count[x]; ++k) {
        const float* px = row + static_cast<std::size_t>(across.first[x] + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += px[c] * w[k];
      }
      std::memcpy(out + static_cast<std::size_t>(x) * 4, acc, sizeof acc);
    }
  }
  const Taps down = taps_for(sh, height, filter);
  DecodedImage result{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4), image.alpha};
  std::vector<float> acc(static_cast<std::size_t>(width) * 4);
  for (int y = 0; y < height; ++y) {
    // The accumulator is a single output row used again for each y, so it must start from zero.
    std::fill(acc.begin(), acc.end(), 0.f);
    const float* w = down.weights.data() + static_cast<std::size_t>(y) * down.width;
    for (int k = 0; k < down.count[y]; ++k) {
      const float* row = mid.data() + static_cast<std::size_t>(down.first[y] + k) * width * 4;
      const float wk = w[k];
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += row[i] * wk;
    }
    std::uint8_t* out = result.rgba.data() + static_cast<std::size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const float* px = acc.data() + static_cast<std::size_t>(x) * 4;
      const float a = std::clamp(px[3], 0.f, 255.f);
      // Undoes the premultiplying, with zero alpha kept out of the division. An opaque 200 mixed
      // equally with a transparent pixel gives colour 100 and alpha 127.5, so the colour returns
      // to 200 and alpha rounds to 128.
      for (int c = 0; c < 3; ++c) out[x * 4 + c] = a > 0 ? to_byte(px[c] * 255.f / a) : 0;
      out[x * 4 + 3] = to_byte(a);
    }
  }
  return result;
}

std::pair<int, int> fit_within(int width, int height, int box) {
  if (width <= box && height <= box) return {width, height};
  // The longer side sets the factor: 1000×500 in a box of 256 gives 256×128. For 3000×2 in 100 the
  // height rounds to 0 and is raised to 1.
  const double k = static_cast<double>(box) / std::max(width, height);
  return {std::max(1, static_cast<int>(std::lround(width * k))), std::max(1, static_cast<int>(std::lround(height * k)))};
}

DecodedImage cut_square(const DecodedImage& image, int x, int y, int side) {
  DecodedImage out{side, side, std::vector<std::uint8_t>(static_cast<std::size_t>(side) * side * 4), image.alpha};
  // Copied row by row because the source rows are image.width pixels apart and the result's only
  // side. No bounds are checked here; encode_brand_logo clamps its square before calling.
  for (int row = 0; row < side; ++row)
    std::memcpy(out.rgba.data() + static_cast<std::size_t>(row) * side * 4,
                image.rgba.data() + (static_cast<std::size_t>(y + row) * image.width + x) * 4,
                static_cast<std::size_t>(side) * 4);
  return out;
}

}  // namespace quarn::gui
