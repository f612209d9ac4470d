// The picture decoder on small pictures encoded here by the same libraries: each format's pixels
// with their alpha, and a table of bad and oversized inputs that must give a clear error, never a
// crash or an allocation for the size a header claims.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <webp/encode.h>

#include "gui/image/decode_image.hpp"

namespace quarn::gui {
namespace {

using Bytes = std::vector<std::uint8_t>;

// 3 x 2 pixels: opaque colours on top, transparent and half-transparent below.
const Bytes PIXELS = {255, 0, 0, 255,   0, 255, 0, 255,   0, 0, 255, 255,
                      10, 20, 30, 0,    40, 50, 60, 128,  200, 100, 50, 1};

Bytes png_of(const Bytes& rgba, int width, int height) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_TRUE(png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr));
  Bytes out(size);
  EXPECT_TRUE(png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr));
  out.resize(size);
  return out;
}

Bytes jpeg_of(int width, int height) {
  jpeg_compress_struct info;
  jpeg_error_mgr err;
  info.err = jpeg_std_error(&err);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<std::uint8_t> row(static_cast<std::size_t>(width) * 3, 0x80);
  while (info.next_scanline < info.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&info, &r, 1);
  }
  jpeg_finish_compress(&info);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  std::free(buffer);
  return out;
}

Bytes webp_of(const Bytes& rgba, int width, int height) {
  std::uint8_t* buffer = nullptr;
  const std::size_t size = WebPEncodeLosslessRGBA(rgba.data(), width, height, width * 4, &buffer);
  Bytes out(buffer, buffer + size);
  WebPFree(buffer);
  return out;
}

// PNG's chunk check (the CRC-32 of ISO 3309), bit by bit.
std::uint32_t chunk_crc(const Bytes& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// A PNG signature and an IHDR chunk claiming this size (with its right CRC), then nothing.
Bytes png_header_claiming(std::uint32_t width, std::uint32_t height) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  Bytes chunk = {'I', 'H', 'D', 'R'};
  for (std::uint32_t v : {width, height})
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(v >> shift));
  chunk.insert(chunk.end(), {8, 6, 0, 0, 0});
  const std::uint32_t crc = chunk_crc(chunk);
  out.insert(out.end(), chunk.begin(), chunk.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(crc >> shift));
  // An empty data chunk, so the header is read to its end.
  const Bytes idat = {'I', 'D', 'A', 'T'};
  const std::uint32_t idat_crc = chunk_crc(idat);
  out.insert(out.end(), {0, 0, 0, 0});
  out.insert(out.end(), idat.begin(), idat.end());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(idat_crc >> shift));
  return out;
}

// The JPEG with its frame header's height and width replaced.
Bytes jpeg_claiming(Bytes jpeg, std::uint16_t width, std::uint16_t height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return jpeg;
    }
  }
  ADD_FAILURE() << "no frame header";
  return jpeg;
}

// The lossless WebP with its header claiming 16384 x 16384 (every size bit set).
Bytes webp_claiming_largest(Bytes webp) {
  EXPECT_EQ(std::memcmp(webp.data() + 12, "VP8L", 4), 0);
  webp[21] = 0xFF;
  webp[22] = 0xFF;
  webp[23] = 0xFF;
  webp[24] = static_cast<std::uint8_t>(webp[24] | 0x0F);
  return webp;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(DecodeImage, EachFormatGivesItsPixelsWithStraightAlpha) {
  const auto png = decode_image(png_of(PIXELS, 3, 2));
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(png->width, 3);
  EXPECT_EQ(png->height, 2);
  EXPECT_EQ(png->rgba, PIXELS);

  const auto webp = decode_image(webp_of(PIXELS, 3, 2));
  ASSERT_TRUE(webp) << webp.error().message;
  EXPECT_EQ(webp->width, 3);
  EXPECT_EQ(webp->height, 2);
  // The lossless encoder keeps no colour under a fully transparent pixel; all else comes back.
  Bytes expected = PIXELS;
  std::fill(expected.begin() + 12, expected.begin() + 15, 0);
  EXPECT_EQ(webp->rgba, expected);

  const auto jpeg = decode_image(jpeg_of(17, 9));
  ASSERT_TRUE(jpeg) << jpeg.error().message;
  EXPECT_EQ(jpeg->width, 17);
  EXPECT_EQ(jpeg->height, 9);
  ASSERT_EQ(jpeg->rgba.size(), 17u * 9 * 4);
  for (std::size_t i = 0; i < jpeg->rgba.size(); i += 4) {
    EXPECT_NEAR(jpeg->rgba[i], 0x80, 2);
    EXPECT_EQ(jpeg->rgba[i + 3], 255);
  }

  // The bound is the caller's: a side equal to it passes, one past it does not.
  EXPECT_TRUE(decode_image(png_of(PIXELS, 3, 2), 3));
  EXPECT_FALSE(decode_image(png_of(PIXELS, 3, 2), 2));
}

TEST(DecodeImage, BadAndOversizedInputsGiveAClearError) {
  const Bytes png = png_of(PIXELS, 3, 2);
  const Bytes jpeg = jpeg_of(16, 16);
  const Bytes webp = webp_of(PIXELS, 3, 2);
  const struct {
    const char* what;
    Bytes data;
    std::string error;
  } cases[] = {
      {"empty", {}, "not a PNG, JPEG or WebP image"},
      {"an HTML error page", text("<!doctype html><title>404 Not Found</title>"), "not a PNG, JPEG or WebP image"},
      {"a GIF", text("GIF89a\x01\x00\x01\x00"), "not a PNG, JPEG or WebP image"},
      {"a PNG signature alone", Bytes(png.begin(), png.begin() + 8), "bad PNG image: "},
      {"half a PNG", Bytes(png.begin(), png.begin() + static_cast<long>(png.size() / 2)), "bad PNG image: "},
      {"a PNG with a broken header CRC",
       [&] {
         Bytes b = png;
         b[29] ^= 0xFF;
         return b;
       }(),
       "bad PNG image: "},
      {"a PNG claiming 20000x20000", png_header_claiming(20000, 20000), "image too large (20000\u00d720000, at most 4096\u00d74096)"},
      {"a PNG claiming 4097x1", png_header_claiming(4097, 1), "image too large (4097\u00d71, at most 4096\u00d74096)"},
      {"a PNG claiming 0x0", png_header_claiming(0, 0), "bad PNG image: "},
      {"a JPEG start alone", Bytes{0xFF, 0xD8, 0xFF}, "bad JPEG image: "},
      {"a JPEG start then noise", text("\xFF\xD8\xFF\x01noise that is no segment at all"), "bad JPEG image: "},
      {"a JPEG claiming 20000x20000", jpeg_claiming(jpeg, 20000, 20000),
       "image too large (20000\u00d720000, at most 4096\u00d74096)"},
      {"a JPEG claiming no height", jpeg_claiming(jpeg, 16, 0), "bad JPEG image: "},
      {"a WebP header alone", Bytes(webp.begin(), webp.begin() + 12), "bad WebP image: "},
      {"a WebP cut short", Bytes(webp.begin(), webp.end() - 4), "bad WebP image: "},
      {"a WebP claiming 16384x16384", webp_claiming_largest(webp), "image too large (16384\u00d716384, at most 4096\u00d74096)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto r = decode_image(c.data);
    ASSERT_FALSE(r) << r->width << "x" << r->height;
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
    if (c.error.ends_with(": "))
      EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    else
      EXPECT_EQ(r.error().message, c.error);
  }
}

}  // namespace
}  // namespace quarn::gui
