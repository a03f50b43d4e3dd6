#pragma once
// Test-only image makers: patterns, and files in each format written with
// the format's own library, so tests generate their fixtures instead of
// carrying them.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "desktop/src/files/image_types.h"

namespace zarim::testing {

using Bytes = std::vector<std::uint8_t>;

// Four quadrants: red top-left, green top-right, blue bottom-left, white
// bottom-right; opaque. Shows which way an image was turned.
RgbaImage quadrant_image(std::uint32_t width, std::uint32_t height);
// Smooth horizontal and vertical ramps; opaque.
RgbaImage gradient_image(std::uint32_t width, std::uint32_t height);
// Deterministic noise in every channel (alpha too when `noisy_alpha`).
RgbaImage noise_image(std::uint32_t width, std::uint32_t height, std::uint32_t seed, bool noisy_alpha);
RgbaImage solid_image(std::uint32_t width, std::uint32_t height, std::array<std::uint8_t, 4> rgba);

// The colour of one pixel.
std::array<std::uint8_t, 4> pixel_at(const RgbaImage& image, std::uint32_t x, std::uint32_t y);

// An APP1-style EXIF block ("Exif\0\0" + TIFF) holding one orientation tag;
// `bare` leaves out the "Exif\0\0" prefix (the PNG and WebP form).
Bytes exif_orientation_block(std::uint16_t value, bool big_endian = false, bool bare = false);

struct PngOptions {
  bool interlace = false;
  std::optional<Bytes> exif{};  // bare TIFF structure for eXIf
  int compression_level = 6;
};
// RGBA8 PNG.
Bytes make_png(const RgbaImage& image, const PngOptions& options = {});
// PNG of raw rows in any colour type and depth (libpng constants), with an
// optional palette (RGB triples) and tRNS bytes.
Bytes make_png_raw(std::uint32_t width, std::uint32_t height, int color_type, int bit_depth,
                   const Bytes& raw_rows, const Bytes& palette = {}, const Bytes& trns = {});

struct JpegOptions {
  int quality = 90;
  bool progressive = false;
  bool grayscale = false;
  // Adobe-style inverted CMYK (stored as YCCK when `ycck`): each pixel's
  // R, G, B and 255 are written as the four stored samples, which a reader
  // turns back into the same RGB.
  bool cmyk = false;
  bool ycck = false;
  std::optional<Bytes> app1{};  // written as an APP1 marker as given
};
Bytes make_jpeg(const RgbaImage& image, const JpegOptions& options = {});

struct GifFrame {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<std::uint8_t> indices;  // width * height palette indices
  int transparent_index = -1;
  bool interlace = false;
};
Bytes make_gif(int screen_width, int screen_height, const std::vector<std::array<std::uint8_t, 3>>& palette,
               const std::vector<GifFrame>& frames);

struct WebpOptions {
  bool lossless = false;
  std::optional<Bytes> exif{};  // bare TIFF structure for the EXIF chunk
};
Bytes make_webp(const RgbaImage& image, const WebpOptions& options = {});
// An animation of the given frames, each shown 100 ms.
Bytes make_animated_webp(const std::vector<RgbaImage>& frames);

inline constexpr std::size_t kNoChunk = static_cast<std::size_t>(-1);
// The offset of the first chunk of the given type, or kNoChunk.
std::size_t find_png_chunk(const Bytes& png, const char type[4]);
// Recomputes the CRC of the chunk starting at `offset` (its length field).
void fix_png_chunk_crc(Bytes& png, std::size_t offset);

}  // namespace zarim::testing
