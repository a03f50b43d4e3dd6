// libFuzzer target: png_dimensions and redact_screenshot_png on arbitrary
// bytes, with a few rectangles on a small viewport. A result is always a
// decodable-size PNG within the transfer bound, or a code.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "native/zarim-browser-runner/src/screenshot/screenshot_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zarim::runner;
  const std::span<const std::uint8_t> bytes(data, size);
  const auto dimensions = png_dimensions(bytes);
  if (!std::holds_alternative<PngSize>(dimensions)) return 0;
  const PngSize s = std::get<PngSize>(dimensions);
  const std::vector<HostRect> rects = {{1, 1, 3, 3}, {-10, 2, 1e9, 2.5}};
  const auto out = redact_screenshot_png(bytes, s.width, s.height, 7, 5, rects);
  if (const auto* png = std::get_if<std::vector<std::uint8_t>>(&out)) {
    if (png->size() > kLargestScreenshotPng) std::abort();
    const auto again = png_dimensions(*png);
    if (!std::holds_alternative<PngSize>(again) || !(std::get<PngSize>(again) == s)) std::abort();
  }
  return 0;
}
