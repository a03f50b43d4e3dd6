/*
 * Builds an upright copy of an RGBA image by sending each source pixel to its new place in a
 * second buffer of the same byte count, whose width and height are exchanged for the four
 * orientations that turn the image on its side.
 */
#include "desktop/src/files/image_orientation.h"

#include <cstring>

namespace zarim {

ImageSize oriented_size(ImageSize stored, Orientation orientation) {
  return orientation_swaps_sides(orientation) ? ImageSize{stored.height, stored.width} : stored;
}

RgbaImage apply_orientation(RgbaImage image, Orientation orientation) {
  if (orientation == Orientation::kNone) return image;
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const ImageSize out_size = oriented_size(image.size(), orientation);
  RgbaImage out;
  out.width = out_size.width;
  out.height = out_size.height;
  // The buffer starts uninitialised. The mapping below is one-to-one over the image, so every
  // output pixel still gets written.
  out.pixels = PixelBuffer(image.pixels.size());
  const auto* src = image.pixels.data();
  auto* dst = out.pixels.data();
  const std::size_t ow = out.width;
  // Where source pixel (x, y) lands in the output.
  auto place = [&](std::uint32_t x, std::uint32_t y) -> std::size_t {
    switch (orientation) {
      case Orientation::kFlipHorizontal: return std::size_t{y} * ow + (w - 1 - x);
      case Orientation::kRotate180: return std::size_t{h - 1 - y} * ow + (w - 1 - x);
      case Orientation::kFlipVertical: return std::size_t{h - 1 - y} * ow + x;
      case Orientation::kRotate90FlipHorizontal: return std::size_t{x} * ow + y;
      // For a 3 x 2 source, ow is 2: pixel (0, 0) goes to index 0 * 2 + (2 - 1 - 0) = 1 and pixel
      // (0, 1) to index 0, so the left column read upwards becomes the top row.
      case Orientation::kRotate90: return std::size_t{x} * ow + (h - 1 - y);
      case Orientation::kRotate270FlipHorizontal: return std::size_t{w - 1 - x} * ow + (h - 1 - y);
      case Orientation::kRotate270: return std::size_t{w - 1 - x} * ow + y;
      case Orientation::kNone: break;
    }
    return std::size_t{y} * ow + x;
  };
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::memcpy(dst + place(x, y) * 4, src + (std::size_t{y} * w + x) * 4, 4);
    }
  }
  return out;
}

}  // namespace zarim
