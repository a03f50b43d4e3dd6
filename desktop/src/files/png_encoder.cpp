/*
 * Encodes an RGBA image as PNG bytes in memory. The public function checks the image, creates the
 * libpng structs and the row pointers, and lets write_png make the calls that can fail, while a
 * callback appends the output to a vector. A libpng error there jumps back into write_png, which
 * returns false, so cleanup stays with the caller on both outcomes.
 */
#include "desktop/src/files/png_encoder.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>

namespace zarim {
namespace {

[[noreturn]] void on_write_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void on_write_warning(png_structp, png_const_charp) {}

void write_to_vector(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}
void flush_nothing(png_structp) {}

// The libpng calls behind the jump buffer; nothing here has a destructor.
bool write_png(png_structp png, png_infop info, const RgbaImage& image, png_bytepp rows,
               std::vector<std::uint8_t>* out) {
  // setjmp returns 0 on the first pass and 1 when on_write_error jumps here. It must come before
  // the other libpng calls, since they may jump.
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, write_to_vector, flush_nothing);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, info);
  return true;
}

}  // namespace

ApiError image_normalize_failed_error() {
  return new_api_error("image_normalize_failed", "The selected image could not be normalized.");
}

Result<std::vector<std::uint8_t>> encode_png_rgba8(const RgbaImage& image) {
  // libpng takes width * 4 bytes from each row pointer, so the buffer must match exactly: 3 x 2
  // pixels need 24 bytes.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return image_normalize_failed_error();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_write_error, on_write_warning);
  if (png == nullptr) return image_normalize_failed_error();
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return image_normalize_failed_error();
  }
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.row(y));  // libpng does not write through them
  std::vector<std::uint8_t> out;
  // Half the raw size is only a starting capacity; the vector grows if the PNG needs more.
  out.reserve(image.pixels.size() / 2);
  const bool ok = write_png(png, info, image, rows.data(), &out);
  // Freed before the result is tested, so a failed write releases the structs as well.
  png_destroy_write_struct(&png, &info);
  if (!ok) return image_normalize_failed_error();
  return out;
}

}  // namespace zarim
