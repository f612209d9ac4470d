// The logo's pictures: the crop square's rules over tables of picture sizes, corner drags against
// the edges, the encoding's choice of format and size, the encoders read back by the decoder, the
// Lanczos3 resize beside ImageMagick's, and the decoder's pixel-count bound.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "gui/format/format.hpp"
#include "gui/image/decode_image.hpp"
#include "gui/image/encode_image.hpp"
#include "gui/image/logo_crop.hpp"
#include "gui/image/resize_image.hpp"
#include "tests/support/process.hpp"

namespace quarn::gui {
namespace {

// The same seed gives the same picture on each run, so a failure repeats. An opaque picture draws
// no random number for its alpha bytes, so after the first pixel its colours part from those of an
// alpha picture with the same seed.
DecodedImage logo_noise(int width, int height, bool alpha, std::uint32_t seed = 7) {
  DecodedImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4), alpha};
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < image.rgba.size(); ++i)
    image.rgba[i] = (i % 4 == 3 && !alpha) ? 255 : static_cast<std::uint8_t>(rng());
  return image;
}

// Smooth colour ramps with a soft circle: detail a resize keeps, no noise it would smear.
DecodedImage logo_scene(int width, int height) {
  DecodedImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4), false};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      const double dx = x - width / 2.0, dy = y - height / 2.0;
      // The cosine is shifted from -1..1 to 0..1, so the blue channel stays within a byte. A ring
      // repeats after 2π × 9, about 57 pixels.
      const double ring = 0.5 + 0.5 * std::cos(std::sqrt(dx * dx + dy * dy) / 9.0);
      // The last column reaches 255: at width 300, x = 299 gives 255 × 299 / 299. A side of 1
      // would divide by zero, so both sides need at least 2 pixels.
      p[0] = static_cast<std::uint8_t>(255.0 * x / (width - 1));
      p[1] = static_cast<std::uint8_t>(255.0 * y / (height - 1));
      p[2] = static_cast<std::uint8_t>(std::lround(255 * ring));
      p[3] = 255;
    }
  return image;
}

// The span only points into the string, so the bytes have to live until the call returns.
Result<DecodedImage> logo_decoded(const std::string& bytes) {
  return decode_image(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TEST(LogoCrop, SizesGiveTheirSquareAndZoomRange) {
  // The largest zoom is the shorter side over the 16-pixel minimum, held at 8: 100 / 16 = 6.25,
  // while 1000 / 16 = 62.5 becomes 8. The side is the shorter side over the zoom set, so 1000 / 8
  // = 125.
  const struct {
    std::uint32_t width, height;
    float zoom_max;
    float zoom_set;
    float side_at_zoom;
  } cases[] = {
      {16, 16, 1, 1, 16},
      {100, 400, 6.25f, 6.25f, 16},
      {2000, 1000, 8, 8, 125},
      {3000, 2000, 8, 1, 2000},
      {400, 17, 1.0625f, 1.0625f, 16},
  };
  for (const auto& c : cases) {
    // The leading :: picks GoogleTest's namespace; a plain testing would find quarn::testing
    // first.
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
    CropSquare crop = initial_crop(c.width, c.height);
    EXPECT_FLOAT_EQ(crop.side, static_cast<float>(std::min(c.width, c.height)));
    EXPECT_FLOAT_EQ(crop.center_x, c.width / 2.f);
    EXPECT_FLOAT_EQ(crop.center_y, c.height / 2.f);
    EXPECT_FLOAT_EQ(zoom_maximum(crop), c.zoom_max);
    // This changes the square in place, so the checks of its starting state have to come before
    // it.
    set_crop_zoom(crop, c.zoom_set);
    EXPECT_FLOAT_EQ(crop.side, c.side_at_zoom);
    EXPECT_FLOAT_EQ(crop.zoom, crop_limit(crop) / crop.side);
  }
  // A 16-pixel picture's square cannot change size.
  CropSquare tiny = initial_crop(16, 16);
  // Corner 3 is pulled outward here and corner 0 inward below; the limit and the minimum are both
  // 16, so neither direction has room.
  drag_crop_corner(tiny, 3, 50, 50);
  EXPECT_FLOAT_EQ(tiny.side, 16);
  drag_crop_corner(tiny, 0, 5, 5);
  EXPECT_FLOAT_EQ(tiny.side, 16);
  // Not a number as the zoom gives the smallest square.
  CropSquare odd = initial_crop(200, 100);
  // Comparisons with NaN are false, so a bare std::clamp would hand it on into the side. The
  // square starts at 100, which tells the minimum of 16 apart from an unchanged square.
  set_crop_zoom(odd, std::nanf(""));
  EXPECT_FLOAT_EQ(odd.side, 16);
}

TEST(LogoCrop, CornersStopAtTheEdgeOutwardAndAtSixteenInward) {
  // A 400 × 300 picture; the square starts at (cx, cy) with its side, the opposite corner fixed.
  const struct {
    float cx, cy, start_side;
    // 0 is top left, 1 top right, 2 bottom left and 3 bottom right.
    int corner;
    float dx, dy;
    // Worked from the fixed corner: in the first row that is (150, 100), with 250 columns and 200
    // rows of room, so the side stops at 200 and the centre lands at (150 + 100, 100 + 100). In
    // the last row the side grows by (10 + 0) / 2 = 5, and the centre's x is 150 + 52.5.
    float side, center_x, center_y;
  } cases[] = {
      // Spanning 150-250 by 100-200: outward each corner meets the 200 rows of room first.
      {200, 150, 100, 3, 1000, 1000, 200, 250, 200},
      {200, 150, 100, 0, -1000, -1000, 200, 150, 100},
      {200, 150, 100, 1, 1000, -1000, 200, 250, 100},
      {200, 150, 100, 2, -1000, 1000, 200, 150, 200},
      // Near the right edge (325-375): the 75 columns of room to the right stop it.
      {350, 150, 50, 1, 1000, -1000, 75, 362.5f, 137.5f},
      // Inward, down to 16 with the opposite corner fixed.
      {200, 150, 100, 3, -1000, -1000, 16, 158, 108},
      {200, 150, 100, 0, 1000, 1000, 16, 242, 192},
      // A small pull grows by half the pull along each axis.
      {200, 150, 100, 3, 10, 0, 105, 202.5f, 152.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "corner " << c.corner << " by " << c.dx << "," << c.dy);
    CropSquare crop = initial_crop(400, 300);
    // The fields are set directly to place the square, so crop.zoom keeps its initial value and is
    // not checked here.
    crop.side = c.start_side;
    crop.center_x = c.cx;
    crop.center_y = c.cy;
    drag_crop_corner(crop, c.corner, c.dx, c.dy);
    EXPECT_FLOAT_EQ(crop.side, c.side);
    EXPECT_FLOAT_EQ(crop.center_x, c.center_x);
    EXPECT_FLOAT_EQ(crop.center_y, c.center_y);
  }
}

TEST(LogoCrop, MovesStayInsideThePicture) {
  CropSquare crop = initial_crop(300, 100);
  // A side of 100 holds the centre's x within 50 to 250 and leaves y only 50, so y cannot move
  // yet.
  move_crop(crop, 1000, 1000);
  EXPECT_FLOAT_EQ(crop.center_x, 250);
  EXPECT_FLOAT_EQ(crop.center_y, 50);
  // Zooming keeps the centre. The side of 50 widens the centre's range to 25-275 by 25-75, which
  // is why the move of -10 takes effect on both axes.
  set_crop_zoom(crop, 2);
  EXPECT_FLOAT_EQ(crop.side, 50);
  move_crop(crop, -10, -10);
  EXPECT_FLOAT_EQ(crop.center_x, 240);
  EXPECT_FLOAT_EQ(crop.center_y, 40);
  move_crop(crop, -1000, -1000);
  EXPECT_FLOAT_EQ(crop.center_x, 25);
  EXPECT_FLOAT_EQ(crop.center_y, 25);
}

TEST(LogoEncode, FormatAndSideFollowTheSizeLimit) {
  // Noise hardly compresses: 300 × 300 × 4 = 360,000 bytes still fit as PNG, 512 × 512 × 4 =
  // 1,048,576 do not. The opaque picture can then become a JPEG at full side, but JPEG has no
  // alpha, so the other one stays PNG and shrinks.
  const struct {
    const char* what;
    DecodedImage image;
    std::string mime;
    std::uint32_t side;
  } cases[] = {
      {"opaque noise", logo_noise(600, 600, false), "image/jpeg", 512},
      {"noise with alpha", logo_noise(600, 600, true), "image/png", 256},
      {"smooth and opaque", logo_scene(800, 600), "image/png", 512},
      {"a small crop keeps its size", logo_scene(100, 120), "image/png", 100},
      {"alpha noise that fits as it is", logo_noise(300, 300, true), "image/png", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The square spans the shorter side, so the 800 × 600 scene is cut to 600 and reduced to 512,
    // while 100 is not enlarged.
    const CropSquare crop = initial_crop(static_cast<std::uint32_t>(c.image.width), static_cast<std::uint32_t>(c.image.height));
    const auto logo = encode_brand_logo(c.image, crop);
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->mime, c.mime);
    EXPECT_EQ(logo->side, c.side);
    EXPECT_LE(logo->bytes.size(), LOGO_MAX_ENCODED);
    // The mime and side are only what the encoder reports; decoding checks the bytes themselves.
    const auto back = logo_decoded(logo->bytes);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->width, static_cast<int>(c.side));
    EXPECT_EQ(back->height, static_cast<int>(c.side));
    EXPECT_EQ(back->alpha, c.mime == "image/png" && c.image.alpha);
  }
  // These bytes are no real PNG, so the label has to come from the mime, the length and the side
  // alone.
  EXPECT_EQ(encoded_logo_label(EncodedLogo{std::string(2048, 'x'), "image/png", 256}),
            "PNG \u00b7 " + format_bytes(2048) + " 256\u00d7256");
}

TEST(LogoEncode, TheCutIsTheSquareOfTheSource) {
  // Left half red, right half blue: a square over the right half encodes blue only.
  DecodedImage image{64, 32, std::vector<std::uint8_t>(64 * 32 * 4), false};
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 64; ++x) {
      std::uint8_t* p = &image.rgba[(static_cast<std::size_t>(y) * 64 + x) * 4];
      p[0] = x < 32 ? 255 : 0;
      p[2] = x < 32 ? 0 : 255;
      p[3] = 255;
    }
  CropSquare crop = initial_crop(64, 32);
  // The move stops at the right edge: the side is 32, so the centre's x ends at 64 - 16 = 48 and
  // the square spans columns 32 to 63.
  move_crop(crop, 100, 0);
  const auto logo = encode_brand_logo(image, crop);
  ASSERT_TRUE(logo);
  const auto back = logo_decoded(logo->bytes);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->width, 32);
  // The cut is 32 pixels wide and keeps that size, so exact values can be asked for; a single red
  // column taken in would fail.
  for (std::size_t p = 0; p < back->rgba.size(); p += 4) {
    ASSERT_EQ(back->rgba[p], 0);
    ASSERT_EQ(back->rgba[p + 2], 255);
  }
}

TEST(LogoEncode, EncodersReadBackThroughTheDecoder) {
  DecodedImage image = logo_noise(37, 23, true, 3);
  const auto png = encode_png(image);
  ASSERT_TRUE(png);
  const auto back = logo_decoded(*png);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->alpha);
  // Exact equality covers the colours under low alpha too, which multiplying by alpha and dividing
  // again would round off.
  EXPECT_EQ(back->rgba, image.rgba);
  // Only the flag changes. The random alpha bytes stay in the buffer, so the picture comes back
  // opaque only if the encoder goes by the flag.
  image.alpha = false;
  const auto opaque = logo_decoded(*encode_png(image));
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->alpha);
  for (std::size_t p = 0; p < image.rgba.size(); p += 4) ASSERT_EQ(opaque->rgba[p + 3], 255);
  // JPEG is lossy, so no pixel is compared, only the signature, the absent alpha and the width.
  const auto jpeg = encode_jpeg(logo_scene(40, 30), 85);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(sniff_image_format(std::span(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size())),
            ImageFormat::Jpeg);
  const auto jback = logo_decoded(*jpeg);
  ASSERT_TRUE(jback);
  EXPECT_FALSE(jback->alpha);
  EXPECT_EQ(jback->width, 40);
}

TEST(LogoResize, SameSizeIsTheIdentityAndFitKeepsTheAspect) {
  const DecodedImage image = logo_noise(21, 13, true, 11);
  // At equal size each output sample falls on a source pixel, where the Lanczos weight is 1, and 0
  // at other whole distances, so no byte may change.
  EXPECT_EQ(resize_image(image, 21, 13, ResizeFilter::Lanczos3).rgba, image.rgba);
  // The longer side becomes 1024 and the other is rounded: 2000 × 1024 / 3000 = 682.67 gives 683.
  // For 5000 × 1 the short side would round to 0 and is held at 1.
  EXPECT_EQ(fit_within(3000, 2000, 1024), std::make_pair(1024, 683));
  EXPECT_EQ(fit_within(2000, 3000, 1024), std::make_pair(683, 1024));
  EXPECT_EQ(fit_within(1024, 10, 1024), std::make_pair(1024, 10));
  EXPECT_EQ(fit_within(5000, 1, 1024), std::make_pair(1024, 1));
  // A transparent pixel lends no colour: white at alpha 0 beside opaque black stays black.
  DecodedImage pair{2, 1, {255, 255, 255, 0, 0, 0, 0, 255}, true};
  // Alpha averages to (0 + 255) / 2 = 127.5, rounded to 128. Colour is weighted by alpha, (255 × 0
  // + 0 × 255) / 255 = 0; a plain average would give grey.
  const DecodedImage one = resize_image(pair, 1, 1, ResizeFilter::Triangle);
  EXPECT_EQ(one.rgba[0], 0);
  EXPECT_EQ(one.rgba[3], 128);
}

TEST(LogoResize, Lanczos3MatchesImageMagickWithinTwo) {
  // The lookup uses a shell builtin, so it has to run through sh.
  const auto convert = quarn::testing::run_command({"sh", "-c", "command -v convert"});
  if (convert.exit_code != 0) GTEST_SKIP() << "ImageMagick's convert is not installed";
  quarn::testing::TempDir dir("quarn-lanczos");
  const DecodedImage image = logo_scene(300, 200);
  const std::string in = dir.path() + "/in.png", out = dir.path() + "/out.png";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // convert reads it.
  std::ofstream(in, std::ios::binary) << *encode_png(image);
  const struct {
    // From 300 × 200, the first size shrinks both axes, the second only the width and the third
    // only the height.
    int width, height;
  } sizes[] = {{128, 85}, {97, 200}, {300, 60}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(::testing::Message() << size.width << "x" << size.height);
    // The exclamation mark makes ImageMagick ignore the aspect ratio; without it 97x200 would come
    // out as 97 × 65.
    const std::string geometry = std::to_string(size.width) + "x" + std::to_string(size.height) + "!";
    const auto r = quarn::testing::run_command({"convert", in, "-filter", "Lanczos", "-resize", geometry, out});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    std::ifstream file(out, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const auto theirs = logo_decoded(bytes);
    ASSERT_TRUE(theirs) << theirs.error().message;
    const DecodedImage ours = resize_image(image, size.width, size.height, ResizeFilter::Lanczos3);
    // The loop below indexes both buffers by the length of ours, so the sizes must agree first.
    ASSERT_EQ(theirs->width, ours.width);
    ASSERT_EQ(theirs->height, ours.height);
    int worst = 0;
    for (std::size_t i = 0; i < ours.rgba.size(); ++i)
      worst = std::max(worst, std::abs(static_cast<int>(ours.rgba[i]) - static_cast<int>(theirs->rgba[i])));
    EXPECT_LE(worst, 2);
  }
}

// Turns a real 1 × 1 PNG into one that claims another size, its pixel data left as it was. Width
// and height sit at bytes 16 and 20, after the 8-byte signature and the header chunk's length and
// type.
std::vector<std::uint8_t> logo_png_header(std::uint32_t width, std::uint32_t height) {
  DecodedImage one{1, 1, {1, 2, 3, 255}, false};
  const std::string png = *encode_png(one);
  std::vector<std::uint8_t> b(png.begin(), png.end());
  // PNG stores numbers with the highest byte first: 8000 is written as 00 00 1F 40.
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  // The header's CRC over its type and data, as libpng checks it.
  std::uint32_t crc = 0xFFFFFFFFu;
  // Runs after both sizes are written, over bytes 12 to 28: 4 of type and 13 of data. With a stale
  // sum the header itself would be rejected.
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= b[i];
    // The subtraction turns the low bit into a mask of all ones or all zeros, so the polynomial is
    // applied only when that bit is set.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put(29, crc ^ 0xFFFFFFFFu);
  return b;
}

TEST(LogoDecode, PixelBoundAndAnimationAreRefusedBeforeDecoding) {
  // 8000 × 6000 is within a large side bound but past 40 megapixels.
  const auto big = decode_image(logo_png_header(8000, 6000), 1 << 16, 40'000'000);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "image too large (8000\u00d76000, at most 40 megapixels)");
  // This breaks the side bound as well, and its 10,000,000,000 pixels do not fit in 32 bits.
  const auto huge = decode_image(logo_png_header(100000, 100000), 1 << 16, 40'000'000);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().message.starts_with("image too large")) << huge.error().message;
  // 6000 × 4000 passes the bound and fails only on its missing pixel data.
  const auto photo = decode_image(logo_png_header(6000, 4000), 1 << 16, 40'000'000);
  ASSERT_FALSE(photo);
  EXPECT_TRUE(photo.error().message.starts_with("bad PNG image: ")) << photo.error().message;
  // An animated WebP: an extended header whose animation flag is set.
  std::vector<std::uint8_t> anim = {'R', 'I', 'F', 'F', 22, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X',
                                    10,  0,   0,   0,   0x02, 0, 0, 0, 15, 0, 0, 15, 0, 0};
  // The size field 22 counts the 4-byte WEBP tag, the 8-byte chunk header and its 10-byte body.
  // Sides are stored less one, so 15 means 16 pixels and no size bound is in play.
  const auto animated = decode_image(anim);
  ASSERT_FALSE(animated);
  EXPECT_TRUE(animated.error().message.starts_with("bad WebP image: ")) << animated.error().message;
}

}  // namespace
}  // namespace quarn::gui
