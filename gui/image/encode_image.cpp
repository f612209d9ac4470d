/*
 * Turns a DecodedImage into PNG or JPEG bytes. The public functions lay the pixels out as the
 * library wants them, then call a write helper that makes the library calls behind a setjmp point.
 * A library error jumps back into that helper, which destroys the library's state and returns
 * false; the reason stays in a failure struct owned by the public function, which makes an Error
 * of it.
 */
#include "gui/image/encode_image.hpp"

#include <csetjmp>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <zlib.h>

namespace quarn::gui {
namespace {

struct PngSink {
  std::string bytes;
};

void png_append(png_structp png, png_bytep data, png_size_t size) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->bytes.append(reinterpret_cast<const char*>(data), size);
}
void png_flush_none(png_structp) {}

struct PngFailure {
  std::jmp_buf jump;
  char message[200];
};

// libpng does not allow its error handler to return, hence the jump. The text is copied first, cut
// to 199 characters, because it may sit in a frame that the jump discards.
void png_fail(png_structp png, png_const_charp text) {
  auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
  std::snprintf(failure->message, sizeof failure->message, "%s", text ? text : "encoder failure");
  std::longjmp(failure->jump, 1);
}
void png_warn_quiet(png_structp, png_const_charp) {}

// Only plain C objects live between setjmp and a jump; the rows are the caller's.
bool write_png(const std::vector<png_bytep>& rows, int width, int height, bool alpha, PngSink* sink,
               PngFailure* failure) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, png_fail, png_warn_quiet);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  // A null info skips the setjmp; otherwise the jump target is set before the calls below can
  // fail, and a jump from png_fail lands here again and cleans up.
  if (!info || setjmp(failure->jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, sink, png_append, png_flush_none);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  // These fields must be set before png_write_info writes them, and the colour type must match the
  // rows: 4 bytes a pixel with alpha, 3 without.
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

std::vector<std::uint8_t> packed_rows(const DecodedImage& image, int channels) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(image.width) * image.height * channels);
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  // Source pixels are 4 bytes apart whatever the output: with 3 channels, the green of pixel 2 is
  // read from byte 9 and written to byte 7.
  for (std::size_t p = 0; p < pixels; ++p)
    for (int c = 0; c < channels; ++c) out[p * channels + c] = image.rgba[p * 4 + c];
  return out;
}

// mgr must stay the first member: jpeg_fail gets a pointer to it and casts that back to the whole
// struct.
struct JpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegFailure*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

bool write_jpeg(const std::uint8_t* rgb, int width, int height, int quality, unsigned char** buffer,
                unsigned long* size, JpegFailure* err) {
  jpeg_compress_struct info;
  info.err = jpeg_std_error(&err->mgr);
  // Must follow jpeg_std_error, which fills in the default handlers; the default error_exit ends
  // the process.
  err->mgr.error_exit = jpeg_fail;
  err->message[0] = '\0';
  if (setjmp(err->jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, buffer, size);
  info.image_width = static_cast<JDIMENSION>(width);
  info.image_height = static_cast<JDIMENSION>(height);
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set before, and they include a quality, so
  // jpeg_set_quality comes after.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  const std::size_t stride = static_cast<std::size_t>(width) * 3;
  while (info.next_scanline < info.image_height) {
    JSAMPROW row = const_cast<std::uint8_t*>(rgb) + stride * info.next_scanline;
    jpeg_write_scanlines(&info, &row, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

Result<std::string> encode_png(const DecodedImage& image) {
  const int channels = image.alpha ? 4 : 3;
  std::vector<std::uint8_t> pixels = image.alpha ? image.rgba : packed_rows(image, 3);
  std::vector<png_bytep> rows(static_cast<std::size_t>(image.height));
  for (int y = 0; y < image.height; ++y)
    rows[static_cast<std::size_t>(y)] = pixels.data() + static_cast<std::size_t>(y) * image.width * channels;
  PngSink sink;
  PngFailure failure{};
  if (!write_png(rows, image.width, image.height, image.alpha, &sink, &failure))
    return std::unexpected(Error(ErrorKind::Other, std::string("PNG encoding failed: ") + failure.message));
  return std::move(sink.bytes);
}

Result<std::string> encode_jpeg(const DecodedImage& image, int quality) {
  const std::vector<std::uint8_t> rgb = packed_rows(image, 3);
  // Starting from null and 0 makes jpeg_mem_dest allocate with malloc, so the bytes are copied
  // into the string first and then released with std::free.
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  JpegFailure err{};
  const bool ok = write_jpeg(rgb.data(), image.width, image.height, quality, &buffer, &size, &err);
  std::string out;
  if (ok) out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) return std::unexpected(Error(ErrorKind::Other, std::string("JPEG encoding failed: ") + err.message));
  return out;
}

}  // namespace quarn::gui
