/*
 * Works out the pixel size for a viewport's snapshot, reads a PNG's size from its header, paints
 * rectangles over a PNG and describes the finished bytes for transfer. No state is kept between
 * calls. Redaction decodes, checks the frame and every rectangle, paints and re-encodes, and a
 * failure gives a code in place of an image. The metadata holds the length and hash of the bytes
 * it is given, so it has to be built after redaction.
 */
#include "native/zarim-browser-runner/src/screenshot/screenshot_image.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "desktop/src/files/image_decoder.h"
#include "desktop/src/files/png_encoder.h"
#include "desktop/src/lib/crypto.h"
#include "native/browser_link/frame_io.h"

namespace zarim::runner {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {137, 80, 78, 71, 13, 10, 26, 10};

// Each byte is widened before its shift, since a plain int could not hold 128 or more shifted by
// 24. Bytes 0, 0, 3, 32 give 3 * 256 + 32 = 800.
std::uint32_t big_endian_u32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// The comparisons alone would let an infinite right or bottom edge through. A rectangle wholly
// outside the image still passes here; paint() clips it to nothing.
bool rect_is_paintable(const HostRect& r) {
  return std::isfinite(r.left) && std::isfinite(r.top) && std::isfinite(r.right) && std::isfinite(r.bottom) &&
         r.right > r.left && r.bottom > r.top;
}

// floor/ceil of the scaled edge, held to 0..limit before it becomes an
// index (an edge far outside the image paints up to the border, or nothing).
std::uint32_t clamp_edge(double edge, std::uint32_t limit) {
  // Written as a negation so that NaN also gives 0.
  if (!(edge > 0)) return 0;
  if (edge >= static_cast<double>(limit)) return limit;
  return static_cast<std::uint32_t>(edge);
}

// The margin is added in viewport units, before scaling. Left and top round down, right and bottom
// round up, so a partly covered pixel is painted. Ranges are half-open: edges clamped to the same
// border paint nothing.
void paint(RgbaImage& image, const HostRect& r, double sx, double sy) {
  const std::uint32_t y0 = clamp_edge(std::floor((r.top - kRedactionMargin) * sy), image.height);
  const std::uint32_t y1 = clamp_edge(std::ceil((r.bottom + kRedactionMargin) * sy), image.height);
  const std::uint32_t x0 = clamp_edge(std::floor((r.left - kRedactionMargin) * sx), image.width);
  const std::uint32_t x1 = clamp_edge(std::ceil((r.right + kRedactionMargin) * sx), image.width);
  for (std::uint32_t y = y0; y < y1; ++y) {
    std::uint8_t* row = image.row(y);
    for (std::uint32_t x = x0; x < x1; ++x) std::memcpy(row + std::size_t{x} * 4, kRedactionColour, 4);
  }
}

constexpr double kSnapshotWidth = 800;
constexpr double kTallestSnapshot = 1200;

}  // namespace

std::optional<PngSize> screenshot_target_size(std::uint16_t viewport_width, std::uint16_t viewport_height) {
  if (viewport_width == 0 || viewport_height == 0) return std::nullopt;
  const double aspect = static_cast<double>(viewport_height) / viewport_width;
  // The floor of 1 matters for extreme shapes: 65535 x 1 gives 800 / 65535, which rounds to 0.
  const auto side = [](double v) { return static_cast<std::uint16_t>(std::max(1.0, std::round(v))); };
  if (kSnapshotWidth * aspect <= kTallestSnapshot)
    return PngSize{static_cast<std::uint16_t>(kSnapshotWidth), side(kSnapshotWidth * aspect)};
  // For 375 x 812 the height at 800 wide would be about 1732, so the width becomes 1200 / 2.165,
  // rounded to 554.
  return PngSize{side(kTallestSnapshot / aspect), static_cast<std::uint16_t>(kTallestSnapshot)};
}

std::variant<PngSize, BrowserErrorCode> png_dimensions(std::span<const std::uint8_t> png) {
  // The length test comes first because the fixed offsets below reach byte 23: signature 0-7,
  // chunk length 8-11, chunk type 12-15, width 16-19, height 20-23.
  if (png.size() < 24 || !std::equal(kPngSignature.begin(), kPngSignature.end(), png.begin()) ||
      std::memcmp(png.data() + 12, "IHDR", 4) != 0)
    return BrowserErrorCode::kRequestInvalid;
  const std::uint32_t width = big_endian_u32(png.data() + 16);
  const std::uint32_t height = big_endian_u32(png.data() + 20);
  // Must precede the narrowing below, where 65536 would turn into 0.
  if (width >= 65536 || height >= 65536) return BrowserErrorCode::kFrameTooLarge;
  if (width == 0 || height == 0) return BrowserErrorCode::kRequestInvalid;
  return PngSize{static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
}

std::variant<std::vector<std::uint8_t>, BrowserErrorCode> redact_screenshot_png(
    std::span<const std::uint8_t> png, std::uint16_t width, std::uint16_t height, std::uint16_t viewport_width,
    std::uint16_t viewport_height, std::span<const HostRect> rects) {
  if (viewport_width == 0 || viewport_height == 0) return BrowserErrorCode::kRequestInvalid;
  // The shared decoder already normalises every colour type to 8-bit RGBA:
  // grey g as (g, g, g, 255), grey with alpha as (g, g, g, a), RGB with an
  // opaque alpha, palettes and transparency chunks expanded.
  DecodeContext context;
  context.budget = DecoderMemoryBudget(kScreenshotDecoderLimit);
  Result<std::unique_ptr<ImageDecoder>> decoder = open_png_decoder(png, context);
  if (!decoder.ok()) return BrowserErrorCode::kRequestInvalid;
  // Compared before decode(), so a wrong size is refused without decoding the pixels.
  if ((*decoder)->dimensions() != ImageSize{width, height}) return BrowserErrorCode::kRequestInvalid;
  Result<RgbaImage> image = (*decoder)->decode();
  // paint() writes by width and height without checking the buffer, so its length must match
  // exactly.
  if (!image.ok() || image->width != width || image->height != height ||
      image->pixels.size() != std::size_t{width} * height * 4)
    return BrowserErrorCode::kRequestInvalid;

  // A separate pass, so a bad rectangle fails the image before anything is painted.
  for (const HostRect& r : rects)
    if (!rect_is_paintable(r)) return BrowserErrorCode::kRequestInvalid;
  // Each axis has its own scale because the target size is rounded: 554 / 375 and 1200 / 812
  // differ slightly.
  const double sx = static_cast<double>(width) / viewport_width;
  const double sy = static_cast<double>(height) / viewport_height;
  for (const HostRect& r : rects) paint(*image, r, sx, sy);

  Result<std::vector<std::uint8_t>> encoded = encode_png_rgba8(*image);
  if (!encoded.ok()) return BrowserErrorCode::kHostIoFailed;
  if (encoded->size() > kLargestScreenshotPng) return BrowserErrorCode::kFrameTooLarge;
  return std::move(*encoded);
}

std::variant<browser_link::ScreenshotBinaryMetadata, BrowserErrorCode> build_screenshot_metadata(
    std::string binary_transfer_id, std::uint16_t width, std::uint16_t height, std::span<const std::uint8_t> png) {
  // Keeps the cast to a 32-bit byte_length below from wrapping.
  if (png.size() > std::numeric_limits<std::uint32_t>::max()) return BrowserErrorCode::kFrameTooLarge;
  browser_link::ScreenshotBinaryMetadata metadata;
  metadata.binary_transfer_id = std::move(binary_transfer_id);
  metadata.format = browser_link::ScreenshotFormat::kPng;
  metadata.width = width;
  metadata.height = height;
  metadata.byte_length = static_cast<std::uint32_t>(png.size());
  metadata.content_sha256 = sha256(png);
  const BrowserErrorCode checked = browser_link::check_screenshot_transfer(metadata, png);
  if (checked != BrowserErrorCode::kOk) return checked;
  return metadata;
}

}  // namespace zarim::runner
