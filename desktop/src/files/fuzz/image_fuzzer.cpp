// libFuzzer target: the whole image pipeline over arbitrary bytes. The first
// byte picks the decoder, as a file's extension would.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "desktop/src/files/image_normalizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static constexpr zarim::ImageFormat kFormats[] = {zarim::ImageFormat::kPng, zarim::ImageFormat::kJpeg,
                                                    zarim::ImageFormat::kGif, zarim::ImageFormat::kWebp};
  const zarim::ImageFormat format = kFormats[data[0] % 4];
  zarim::DecodeContext context;
  auto result = zarim::normalize_image(format, {data + 1, size - 1}, context);
  if (result.ok()) {
    // What the read promises of every success.
    if (result->png.empty() || result->png.size() > zarim::kMaxNormalizedPngBytes) std::abort();
    if (result->width < 1 || result->width > 1600 || result->height < 1 || result->height > 1200) std::abort();
  }
  if (context.budget.peak() > zarim::kDecoderAllocationLimit) std::abort();
  return 0;
}
