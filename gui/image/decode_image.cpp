/*
 * Decodes a PNG, JPEG or WebP picture from memory into rows of RGBA, four bytes a pixel with no
 * padding. decode_image picks the decoder from the leading bytes alone. Each decoder reads the
 * header first and has check_size judge the dimensions before it allocates the pixels, so an
 * oversized picture costs no pixel memory. Failures come back as an Invalid error with a reason.
 * libpng and libwebp report them by return value, while libjpeg jumps out of its calls, which is
 * why the JPEG path is split into two functions.
 */
#include "gui/image/decode_image.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <string>
#include <string_view>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>

#include <fmt/format.h>

namespace quarn::gui {
namespace {

Error bad(std::string text) { return Error(ErrorKind::Invalid, std::move(text)); }

// Both limits are inclusive: max_side holds for width and height separately, max_pixels for their
// product.
struct Bounds {
  int max_side;
  // 0 means no limit on the product.
  std::uint64_t max_pixels;
};

std::optional<Error> check_size(std::string_view format, std::uint64_t width, std::uint64_t height, Bounds bounds) {
  if (width == 0 || height == 0) return bad(fmt::format("bad {} image: no pixels", format));
  const auto max_side = static_cast<std::uint64_t>(bounds.max_side);
  if (width > max_side || height > max_side)
    return bad(fmt::format("image too large ({}\u00d7{}, at most {}\u00d7{})", width, height, max_side, max_side));
  // The side check has to come first: with both sides within an int the product stays below 2 to
  // the 62nd and cannot overflow. The message rounds the limit down to whole megapixels, so
  // 12,500,000 reads as 12.
  if (bounds.max_pixels != 0 && width * height > bounds.max_pixels)
    return bad(fmt::format("image too large ({}\u00d7{}, at most {} megapixels)", width, height,
                           bounds.max_pixels / 1000000));
  return std::nullopt;
}

Result<DecodedImage> decode_png(std::span<const std::uint8_t> data, Bounds max_side) {
  png_image image;
  // libpng's simplified interface expects a zeroed structure with the version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(bad("bad PNG image: " + why));
  }
  if (auto refused = check_size("PNG", image.width, image.height, max_side)) {
    png_image_free(&image);
    return std::unexpected(std::move(*refused));
  }
  // Read before the next line, which replaces the file's own format with the one wanted for the
  // output.
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  image.format = PNG_FORMAT_RGBA;
  DecodedImage out{static_cast<int>(image.width), static_cast<int>(image.height), {}, alpha};
  // The macro works from the format and the dimensions, so the format must already be RGBA: 10 by
  // 5 pixels give 200 bytes.
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A stride of 0 means rows without padding, which matches the size above. No background is
  // needed because the alpha channel is kept.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return std::unexpected(bad("bad PNG image: " + why));
  }
  png_image_free(&image);
  return out;
}

// libjpeg reports fatal errors by calling error_exit, which must not return: it jumps back here.
struct JpegError {
  // Must stay the first member: libjpeg only knows the address of mgr, and jpeg_fail casts it back
  // to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Writes the reason into the structure before jumping, since the frames of libjpeg are abandoned
// by the jump.
void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Drops warnings and trace messages, which libjpeg would otherwise print to stderr. Damage that
// libjpeg only warns about therefore does not fail the decode.
void jpeg_quiet(j_common_ptr, int) {}

// Only plain C objects live in this frame between setjmp and a jump; the pixels go to `out`,
// which the caller owns. Gives an empty text on success, else the reason.
std::string decode_jpeg_into(const std::uint8_t* data, std::size_t size, Bounds max_side, DecodedImage* out,
                             bool* too_large) {
  jpeg_decompress_struct info;
  JpegError err;
  // Fills in all the default handlers, so the two replacements must come after it.
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  err.message[0] = '\0';
  // Gives 0 when first passed and 1 after a jump. It stands before jpeg_create_decompress because
  // that call can already fail.
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&info);
    return err.message[0] ? err.message : "decoder failure";
  }
  jpeg_create_decompress(&info);
  // A picture within the bound needs far less; this stops a file whose tables ask for more.
  info.mem->max_memory_to_use = 256L * 1024 * 1024;
  jpeg_mem_src(&info, data, static_cast<unsigned long>(size));
  // TRUE makes a file with tables but no picture a fatal error, so the return value needs no
  // check.
  jpeg_read_header(&info, TRUE);
  // Only the dimensions and the flag go back; decode_jpeg builds the message from them, and the
  // text returned here is not shown.
  if (check_size("JPEG", info.image_width, info.image_height, max_side)) {
    out->width = static_cast<int>(info.image_width);
    out->height = static_cast<int>(info.image_height);
    *too_large = true;
    jpeg_destroy_decompress(&info);
    return "size";
  }
  // Has to stand between reading the header, which sets the defaults, and starting the decoder.
  // The RGBA output is an extension of libjpeg-turbo that fills the fourth byte with full opacity.
  info.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&info);
  out->width = static_cast<int>(info.output_width);
  out->height = static_cast<int>(info.output_height);
  const std::size_t stride = static_cast<std::size_t>(info.output_width) * 4;
  out->rgba.resize(stride * info.output_height);
  // jpeg_read_scanlines advances output_scanline itself, so the loop needs no counter and the row
  // address is worked out anew each time.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->rgba.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  out->alpha = false;
  return "";
}

// Owns the pixel buffer outside the frame that calls setjmp, so it is released normally after a
// decoder failure.
Result<DecodedImage> decode_jpeg(std::span<const std::uint8_t> data, Bounds max_side) {
  DecodedImage out;
  bool too_large = false;
  const std::string why = decode_jpeg_into(data.data(), data.size(), max_side, &out, &too_large);
  if (too_large) {
    // Repeats the check with the same numbers to get its message. JPEG sides have 16 bits, so
    // passing them through int loses nothing.
    auto refused = check_size("JPEG", static_cast<std::uint64_t>(out.width), static_cast<std::uint64_t>(out.height), max_side);
    return std::unexpected(refused ? std::move(*refused) : bad("bad JPEG image"));
  }
  if (!why.empty()) return std::unexpected(bad("bad JPEG image: " + why));
  return out;
}

Result<DecodedImage> decode_webp(std::span<const std::uint8_t> data, Bounds max_side) {
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK)
    return std::unexpected(bad("bad WebP image: unreadable header"));
  if (features.has_animation) return std::unexpected(bad("bad WebP image: animated pictures are not supported"));
  // A negative side becomes 0 and is refused as having no pixels, where a plain cast would turn it
  // into a huge number.
  if (auto refused = check_size("WebP", static_cast<std::uint64_t>(std::max(features.width, 0)),
                                static_cast<std::uint64_t>(std::max(features.height, 0)), max_side))
    return std::unexpected(std::move(*refused));
  DecodedImage out{features.width, features.height, {}, features.has_alpha != 0};
  const std::size_t stride = static_cast<std::size_t>(features.width) * 4;
  out.rgba.resize(stride * static_cast<std::size_t>(features.height));
  // libwebp gets the buffer size along with the stride and fails if the picture would not fit.
  if (!WebPDecodeRGBAInto(data.data(), data.size(), out.rgba.data(), out.rgba.size(), static_cast<int>(stride)))
    return std::unexpected(bad("bad WebP image: the picture data does not decode"));
  return out;
}

}  // namespace

// Each test checks the length before it reads, so empty or very short data ends as Unknown.
ImageFormat sniff_image_format(std::span<const std::uint8_t> data) {
  static constexpr std::uint8_t PNG_SIG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (data.size() >= sizeof PNG_SIG && std::memcmp(data.data(), PNG_SIG, sizeof PNG_SIG) == 0) return ImageFormat::Png;
  if (data.size() >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) return ImageFormat::Jpeg;
  // Bytes 4 to 7 hold the RIFF length and are skipped; the second tag fills bytes 8 to 11, hence
  // the minimum of 12.
  if (data.size() >= 12 && std::memcmp(data.data(), "RIFF", 4) == 0 && std::memcmp(data.data() + 8, "WEBP", 4) == 0)
    return ImageFormat::Webp;
  return ImageFormat::Unknown;
}

Result<DecodedImage> decode_image(std::span<const std::uint8_t> data, int max_side_px, std::uint64_t max_pixels) {
  const Bounds max_side{max_side_px, max_pixels};
  switch (sniff_image_format(data)) {
    case ImageFormat::Png:
      return decode_png(data, max_side);
    case ImageFormat::Jpeg:
      return decode_jpeg(data, max_side);
    case ImageFormat::Webp:
      return decode_webp(data, max_side);
    case ImageFormat::Unknown:
      break;
  }
  return std::unexpected(bad("not a PNG, JPEG or WebP image"));
}

}  // namespace quarn::gui
