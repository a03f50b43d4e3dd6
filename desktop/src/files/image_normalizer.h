#pragma once
// The image pipeline of a workspace image read: decode under the vision
// limits, turn upright, fit into the box, and encode as a PNG small enough
// for the provider transport.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "desktop/src/files/image_decoder.h"
#include "desktop/src/files/image_types.h"
#include "desktop/src/lib/result.h"

namespace zarim {

inline constexpr std::uint32_t kMaxImageSide = 20000;
inline constexpr std::uint64_t kMaxImageArea = 40'000'000;
inline constexpr ImageSize kImageFitBox{1600, 1200};
inline constexpr std::size_t kMaxNormalizedPngBytes = 1'572'864;
// An image with a side below this is not shrunk further.
inline constexpr std::uint32_t kMinShrinkableSide = 257;

struct NormalizedPng {
  std::vector<std::uint8_t> png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Each side 1..20,000 and the area at most 40,000,000.
bool within_vision_limits(ImageSize stored);

// Decoder by `format` over `bytes` (never sniffed), then:
//   "image_decode_failed", "image_dimensions_exceeded" (checked on the header's
//   size before any pixel is decoded), "image_normalize_failed",
//   "image_normalized_too_large" {"maxBytes": 1572864}.
// `context` carries the decoder budget and, after a decode failure, its reason.
Result<NormalizedPng> normalize_image(ImageFormat format, std::span<const std::uint8_t> bytes,
                                      DecodeContext& context);

ApiError image_dimensions_exceeded_error();
ApiError image_normalized_too_large_error();

}  // namespace zarim
