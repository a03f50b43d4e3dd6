/*
 * Turns an encoded image into an upright RGBA PNG within the size box and byte limit.
 * normalize_image checks the header's size before decoding, shrinks in stored orientation, turns
 * the result, then encodes and shrinks until the PNG is small enough. The first error ends the run
 * and is returned.
 */
#include "desktop/src/files/image_normalizer.h"

#include <algorithm>

#include "desktop/src/files/area_downscale.h"
#include "desktop/src/files/image_orientation.h"
#include "desktop/src/files/png_encoder.h"

namespace zarim {

ApiError image_dimensions_exceeded_error() {
  return new_api_error("image_dimensions_exceeded",
                       "The selected image dimensions exceed the bounded vision limit.");
}

ApiError image_normalized_too_large_error() {
  return api_error_with_details("image_normalized_too_large",
                                "The normalized image exceeds the provider transport limit.",
                                Json{{"maxBytes", kMaxNormalizedPngBytes}});
}

// Both the side and the area limit are needed: 20000 x 2000 is exactly 40,000,000 and passes,
// while 20000 x 2001 has legal sides but too much area.
bool within_vision_limits(ImageSize stored) {
  return stored.width >= 1 && stored.width <= kMaxImageSide && stored.height >= 1 &&
         stored.height <= kMaxImageSide && stored.area() <= kMaxImageArea;
}

Result<NormalizedPng> normalize_image(ImageFormat format, std::span<const std::uint8_t> bytes,
                                      DecodeContext& context) {
  ZARIM_ASSIGN_OR_RETURN(std::unique_ptr<ImageDecoder> decoder, open_image_decoder(format, bytes, context));
  const ImageSize stored = decoder->dimensions();
  if (!within_vision_limits(stored)) return image_dimensions_exceeded_error();
  ZARIM_ASSIGN_OR_RETURN(const Orientation orientation, decoder->orientation());
  ZARIM_ASSIGN_OR_RETURN(RgbaImage pixels, decoder->decode());
  // The decoder is finished, so it is released before the shrinking and encoding buffers are made.
  decoder.reset();

  // Fitting is decided on the upright size. Averaging over areas commutes
  // with rotations and mirrors, so the stored image is shrunk first and only
  // the small result is turned: the same pixels for far less work and memory.
  const ImageSize upright = oriented_size(stored, orientation);
  const ImageSize fitted = fit_size(upright, kImageFitBox);
  if (fitted != upright) {
    // Back to stored axes: 1300 x 2000 turned by 270 degrees is 2000 x 1300 upright, fits as 1600
    // x 1040, and is shrunk to 1040 x 1600.
    const ImageSize target = orientation_swaps_sides(orientation) ? ImageSize{fitted.height, fitted.width} : fitted;
    pixels = area_downscale(pixels, target);
  }
  RgbaImage current = apply_orientation(std::move(pixels), orientation);

  for (;;) {
    ZARIM_ASSIGN_OR_RETURN(std::vector<std::uint8_t> png, encode_png_rgba8(current));
    if (!png.empty() && png.size() <= kMaxNormalizedPngBytes)
      return NormalizedPng{std::move(png), current.width, current.height};
    if (current.width < kMinShrinkableSide || current.height < kMinShrinkableSide)
      return image_normalized_too_large_error();
    // Four fifths, rounded down: 1024 x 768 asks for 819 x 614. 4ull keeps the product in 64 bits.
    const ImageSize step{std::max<std::uint32_t>(1, static_cast<std::uint32_t>(4ull * current.width / 5)),
                         std::max<std::uint32_t>(1, static_cast<std::uint32_t>(4ull * current.height / 5))};
    current = area_downscale(current, downscale_size(current.size(), step));
  }
}

}  // namespace zarim
