#pragma once
// Pixel buffers and the small value types of the image pipeline.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zarim {

enum class ImageFormat { kPng, kJpeg, kGif, kWebp };

struct ImageSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::uint64_t area() const { return std::uint64_t{width} * height; }
  bool operator==(const ImageSize&) const = default;
};

// 8-bit RGBA, four bytes per pixel, rows top to bottom without padding.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  ImageSize size() const { return {width, height}; }
  std::size_t row_bytes() const { return std::size_t{width} * 4; }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + y * row_bytes(); }
  const std::uint8_t* row(std::uint32_t y) const { return pixels.data() + y * row_bytes(); }
};

// The eight EXIF orientations, numbered as the tag numbers them.
enum class Orientation : std::uint8_t {
  kNone = 1,
  kFlipHorizontal = 2,
  kRotate180 = 3,
  kFlipVertical = 4,
  kRotate90FlipHorizontal = 5,  // transpose
  kRotate90 = 6,                // clockwise
  kRotate270FlipHorizontal = 7, // transverse
  kRotate270 = 8,
};

// Whether the orientation exchanges width and height.
inline bool orientation_swaps_sides(Orientation o) {
  return static_cast<int>(o) >= static_cast<int>(Orientation::kRotate90FlipHorizontal);
}

}  // namespace zarim
