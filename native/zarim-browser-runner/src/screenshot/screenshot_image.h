#pragma once
// The image half of a screenshot: the PNG's size from its header, the
// painting over of every rectangle the page measured for redaction, and the
// transfer's metadata. An image that fails any step is dropped by the
// caller, so nothing unredacted leaves the runner.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "native/browser_link/contract_records.h"
#include "native/zarim-browser-runner/src/page/page_answers.h"

namespace zarim::runner {

inline constexpr std::size_t kLargestScreenshotPng = 1572864;  // 1.5 MiB, the transfer's bound
inline constexpr std::size_t kScreenshotDecoderLimit = std::size_t{64} << 20;
inline constexpr double kRedactionMargin = 2.0;  // CSS pixels on every side
inline constexpr std::uint8_t kRedactionColour[4] = {24, 28, 38, 255};

inline constexpr std::size_t kMostRedactionRects = 256;

struct PngSize {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const PngSize&) const = default;
};

// The pixel size the webview's snapshot is scaled to: 800 wide, or 1200 high
// when 800 wide would make it higher than that (a tall viewport would
// otherwise fail every screenshot against the transfer's 1600 x 1200
// bound); the other side keeps the viewport's proportion, rounded, at least
// 1. nullopt for a zero viewport side.
std::optional<PngSize> screenshot_target_size(std::uint16_t viewport_width, std::uint16_t viewport_height);

// From the IHDR chunk: a short or foreign header or a zero side is
// BROWSER_REQUEST_INVALID, a side of 65536 or more BROWSER_FRAME_TOO_LARGE.
std::variant<PngSize, BrowserErrorCode> png_dimensions(std::span<const std::uint8_t> png);

// Decodes `png` (8 bits per channel after expanding palettes, low grey depths
// and transparency chunks and reducing 16-bit samples; 64 MiB for the
// decoder), which must be `width` x `height`; paints each rectangle, scaled
// from the viewport to the image and widened by the margin, in the redaction
// colour; re-encodes as 8-bit RGBA. Codes: 0 for a zero viewport side, a PNG
// that does not decode or whose frame is not the stated size, and a
// non-finite or empty rectangle; 12 when encoding fails; 6 for a result over
// 1.5 MiB.
std::variant<std::vector<std::uint8_t>, BrowserErrorCode> redact_screenshot_png(
    std::span<const std::uint8_t> png, std::uint16_t width, std::uint16_t height, std::uint16_t viewport_width,
    std::uint16_t viewport_height, std::span<const HostRect> rects);

// The transfer's head for `png`, checked as the receiving side will check it.
std::variant<browser_link::ScreenshotBinaryMetadata, BrowserErrorCode> build_screenshot_metadata(
    std::string binary_transfer_id, std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> png);

}  // namespace zarim::runner
