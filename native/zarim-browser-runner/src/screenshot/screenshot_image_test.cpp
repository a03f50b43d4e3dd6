/*
 * Tests sizing, header reading, redaction and metadata, mostly on images generated in memory. The
 * painting tests build a PNG from known pixels, send it through redacted(), decode the result and
 * compare it with the source pixel by pixel. The refusal tests call redact_screenshot_png directly
 * and compare codes through code_of(). The last test replays stored files through the header
 * reader and the redaction.
 */
#include "native/zarim-browser-runner/src/screenshot/screenshot_image.h"

#include <gtest/gtest.h>
#include <png.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

#include "desktop/src/files/image_decoder.h"
#include "desktop/src/files/testing/image_fixtures.h"
#include "desktop/src/lib/crypto.h"

namespace zarim::runner {
namespace {

using namespace zarim::testing;
using Bytes = std::vector<std::uint8_t>;
using Pixel = std::array<std::uint8_t, 4>;
// Spelled out instead of taken from kRedactionColour, so a change to that constant shows up as
// failing painting tests.
constexpr Pixel kPaint = {24, 28, 38, 255};

RgbaImage decode(const Bytes& png) {
  DecodeContext context;
  auto decoder = open_png_decoder(png, context);
  EXPECT_TRUE(decoder.ok());
  auto image = (*decoder)->decode();
  EXPECT_TRUE(image.ok());
  return std::move(*image);
}

// Takes the stated size from the PNG's own header, so the frame check agrees and a test varies
// only the viewport and the rectangles. A refusal is recorded as a failure with its code, and the
// caller gets empty bytes.
Bytes redacted(const Bytes& png, std::uint16_t vw, std::uint16_t vh, std::vector<HostRect> rects) {
  const PngSize size = std::get<PngSize>(png_dimensions(png));
  auto result = redact_screenshot_png(png, size.width, size.height, vw, vh, rects);
  if (!std::holds_alternative<Bytes>(result)) {
    ADD_FAILURE() << "code " << static_cast<int>(std::get<BrowserErrorCode>(result));
    return {};
  }
  return std::get<Bytes>(result);
}

// kOk stands for "an image came back", so one comparison covers both outcomes.
BrowserErrorCode code_of(const std::variant<Bytes, BrowserErrorCode>& result) {
  return std::holds_alternative<BrowserErrorCode>(result) ? std::get<BrowserErrorCode>(result)
                                                          : BrowserErrorCode::kOk;
}

// Every pixel of `after` is the paint inside [x0,x1) x [y0,y1) and the
// pixel of `before` elsewhere.
void expect_painted_exactly(const RgbaImage& before, const RgbaImage& after, std::uint32_t x0, std::uint32_t x1,
                            std::uint32_t y0, std::uint32_t y1) {
  // Stops this helper on a size mismatch, because the loops read `before` at coordinates taken
  // from `after`.
  ASSERT_EQ(before.size(), after.size());
  int wrong = 0;
  for (std::uint32_t y = 0; y < after.height; ++y)
    for (std::uint32_t x = 0; x < after.width; ++x) {
      const bool inside = x >= x0 && x < x1 && y >= y0 && y < y1;
      // The counter is raised only on a mismatch, since && skips it otherwise. The first five
      // wrong pixels are named; the rest are just counted.
      if (pixel_at(after, x, y) != (inside ? kPaint : pixel_at(before, x, y)) && ++wrong <= 5)
        ADD_FAILURE() << "pixel " << x << "," << y << (inside ? " should be painted" : " should be unchanged");
    }
  EXPECT_EQ(wrong, 0);
}

TEST(ScreenshotTargetSize, EightHundredWideUnlessThatIsTooHigh) {
  struct Case {
    std::uint16_t w, h;
    PngSize size;
  };
  // 800 x 1200 sits exactly on the height limit and still takes the fixed-width branch. 640 x 1200
  // would be 1500 high at 800 wide, so the height is fixed and the width is 1200 / 1.875 = 640.
  // The 65535 cases reach the minimum side of 1.
  const Case cases[] = {
      {1280, 720, {800, 450}}, {800, 1200, {800, 1200}}, {640, 1200, {640, 1200}}, {375, 812, {554, 1200}},
      {200, 100, {800, 400}},  {65535, 1, {800, 1}},     {1, 65535, {1, 1200}},
  };
  for (const Case& c : cases) EXPECT_EQ(screenshot_target_size(c.w, c.h), c.size) << c.w << "x" << c.h;
  EXPECT_EQ(screenshot_target_size(0, 10), std::nullopt);
  EXPECT_EQ(screenshot_target_size(10, 0), std::nullopt);
}

TEST(PngDimensions, ReadsTheHeaderOnly) {
  const Bytes png = make_png(solid_image(7, 5, {1, 2, 3, 255}));
  EXPECT_EQ(std::get<PngSize>(png_dimensions(png)), (PngSize{7, 5}));
  // Overwrites one big-endian side in a copy of the PNG: offset 16 is the width, 20 the height.
  // The chunk's checksum is left stale, which does not matter here because png_dimensions does not
  // read it.
  const auto with_side = [&](std::size_t offset, std::uint32_t value) {
    Bytes b = png;
    for (int i = 0; i < 4; ++i) b[offset + i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    return png_dimensions(b);
  };
  // 65536 is the smallest side refused as too large; 65535, tested below, is the largest that fits
  // the 16-bit field.
  EXPECT_EQ(std::get<BrowserErrorCode>(with_side(16, 65536)), BrowserErrorCode::kFrameTooLarge);
  EXPECT_EQ(std::get<BrowserErrorCode>(with_side(20, 0xffffffff)), BrowserErrorCode::kFrameTooLarge);
  EXPECT_EQ(std::get<PngSize>(with_side(16, 65535)).width, 65535);
  EXPECT_EQ(std::get<BrowserErrorCode>(with_side(16, 0)), BrowserErrorCode::kRequestInvalid);
  // 23 bytes end one short of the height's last byte.
  EXPECT_EQ(std::get<BrowserErrorCode>(png_dimensions(Bytes(png.begin(), png.begin() + 23))),
            BrowserErrorCode::kRequestInvalid);
  Bytes bad_signature = png;
  bad_signature[0] = 0;
  EXPECT_EQ(std::get<BrowserErrorCode>(png_dimensions(bad_signature)), BrowserErrorCode::kRequestInvalid);
  Bytes bad_chunk = png;
  // Byte 12 is the first letter of the chunk type, and the comparison is case-sensitive.
  bad_chunk[12] = 'i';
  EXPECT_EQ(std::get<BrowserErrorCode>(png_dimensions(bad_chunk)), BrowserErrorCode::kRequestInvalid);
}

TEST(RedactScreenshot, ARectangleOnAnImageTwiceTheViewportPaintsSixteenToFortyThree) {
  const RgbaImage before = gradient_image(100, 80);  // viewport 50 x 40
  // The scale is 2 on both axes, so the edges become (10 - 2) * 2 = 16 and (20 + 2) * 2 = 44, the
  // latter exclusive.
  const Bytes out = redacted(make_png(before), 50, 40, {{10, 10, 20, 20}});
  expect_painted_exactly(before, decode(out), 16, 44, 16, 44);
}

TEST(RedactScreenshot, RectanglesAreClippedToTheImage) {
  const RgbaImage before = gradient_image(60, 40);  // viewport = image
  // With the margin the left edge is -52, held to 0, and the right is 5.5, rounded up to 6. The
  // top is 3, and the bottom 12.25 rounds up to 13.
  expect_painted_exactly(before, decode(redacted(make_png(before), 60, 40, {{-50, 5, 3.5, 10.25}})), 0, 6, 3, 13);
  // Both horizontal edges, 68 and 92, clamp to 60, so the column range is empty.
  expect_painted_exactly(before, decode(redacted(make_png(before), 60, 40, {{70, 5, 90, 10}})), 0, 0, 0, 0);
  // Finite but far beyond any integer index: the edges must be clamped before the cast, and the
  // whole image is painted.
  expect_painted_exactly(before, decode(redacted(make_png(before), 60, 40, {{-1e300, -1e300, 1e300, 1e300}})), 0,
                         60, 0, 40);
}

TEST(RedactScreenshot, NoRectanglesKeepsTheContent) {
  const RgbaImage before = noise_image(33, 17, 7, true);
  // Decoded pixels are compared, not files, since re-encoding need not reproduce the input's
  // bytes.
  EXPECT_EQ(decode(redacted(make_png(before), 33, 17, {})).pixels, before.pixels);
}

TEST(RedactScreenshot, AnyBadRectangleFailsTheWholeImage) {
  const Bytes png = make_png(gradient_image(20, 20));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // In order: zero width, zero height, left and right swapped, a NaN edge, an infinite right edge
  // and an infinite top edge.
  for (const HostRect bad : {HostRect{5, 5, 5, 9}, HostRect{5, 9, 9, 9}, HostRect{9, 5, 5, 9}, HostRect{nan, 0, 1, 1},
                             HostRect{0, 0, inf, 1}, HostRect{0, -inf, 1, 1}}) {
    // The valid rectangle comes first, so the test also shows that good entries do not save an
    // image with a bad one.
    const std::vector<HostRect> rects = {{1, 1, 2, 2}, bad};
    EXPECT_EQ(code_of(redact_screenshot_png(png, 20, 20, 20, 20, rects)), BrowserErrorCode::kRequestInvalid);
  }
}

TEST(RedactScreenshot, BadInputsAreRefused) {
  const Bytes png = make_png(gradient_image(20, 10));
  EXPECT_EQ(code_of(redact_screenshot_png(png, 20, 10, 0, 10, {})), BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(code_of(redact_screenshot_png(png, 20, 10, 20, 0, {})), BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(code_of(redact_screenshot_png(png, 20, 11, 20, 10, {})), BrowserErrorCode::kRequestInvalid)
      << "frame other than stated";
  // The cut takes the 12-byte end chunk and the last bytes before it. The header still says 20 x
  // 10, so the refusal has to come from reading the rest.
  EXPECT_EQ(code_of(redact_screenshot_png(Bytes(png.begin(), png.end() - 20), 20, 10, 20, 10, {})),
            BrowserErrorCode::kRequestInvalid) << "truncated";
  EXPECT_EQ(code_of(redact_screenshot_png(Bytes{1, 2, 3}, 20, 10, 20, 10, {})), BrowserErrorCode::kRequestInvalid);
}

TEST(RedactScreenshot, EveryColourTypeIsNormalisedToRgba) {
  // 2 x 1 images: grey, grey with alpha, grey with a transparency chunk,
  // 16-bit RGB, a palette with transparency.
  struct Case {
    const char* name;
    int color_type;
    int bit_depth;
    Bytes rows;
    Bytes palette;
    Bytes trns;
    Pixel first;
    Pixel second;
  };
  // A grey tRNS entry is a two-byte sample, so {0, 10} makes grey 10 transparent. The 16-bit
  // sample 0x8080 reduces to 128 and 0x0101 to 1. The palette's tRNS has one entry, so the second
  // colour stays opaque.
  const Case cases[] = {
      {"grey", PNG_COLOR_TYPE_GRAY, 8, {10, 200}, {}, {}, {10, 10, 10, 255}, {200, 200, 200, 255}},
      {"grey alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {10, 7, 200, 128}, {}, {}, {10, 10, 10, 7}, {200, 200, 200, 128}},
      {"grey tRNS", PNG_COLOR_TYPE_GRAY, 8, {10, 200}, {}, {0, 10}, {10, 10, 10, 0}, {200, 200, 200, 255}},
      {"rgb16", PNG_COLOR_TYPE_RGB, 16, {0xff, 0xff, 0, 0, 0x80, 0x80, 1, 1, 2, 2, 3, 3}, {}, {},
       {255, 0, 128, 255}, {1, 2, 3, 255}},
      {"palette", PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {1, 2, 3, 4, 5, 6}, {9}, {1, 2, 3, 9}, {4, 5, 6, 255}},
  };
  for (const Case& c : cases) {
    const Bytes png = make_png_raw(2, 1, c.color_type, c.bit_depth, c.rows, c.palette, c.trns);
    // The first pixel stays, the second is painted (viewport = image; the
    // margin of 2 is avoided by a rectangle starting at x = 3.5).
    const RgbaImage unpainted = decode(redacted(png, 2, 1, {}));
    EXPECT_EQ(pixel_at(unpainted, 0, 0), c.first) << c.name;
    EXPECT_EQ(pixel_at(unpainted, 1, 0), c.second) << c.name;
    // The left edge is 3.5 - 2 = 1.5, rounded down to 1, and the right edge is clamped to 2, so
    // exactly the second pixel is covered.
    const RgbaImage painted = decode(redacted(png, 2, 1, {{3.5, 0, 4, 1}}));
    EXPECT_EQ(pixel_at(painted, 0, 0), c.first) << c.name << ": alpha kept outside the paint";
    EXPECT_EQ(pixel_at(painted, 1, 0), kPaint) << c.name << ": painted pixels are opaque";
  }
}

TEST(RedactScreenshot, AResultOverOnePointFiveMebibytesIsTooLarge) {
  // Noise does not compress: 800 x 600 RGBA is about 1.9 MB encoded.
  const Bytes png = make_png(noise_image(800, 600, 3, true), {.compression_level = 1});
  // The limit applies to the re-encoded result, so it is reached even with no rectangles:
  // 1,920,000 bytes of pixels against 1,572,864 allowed.
  EXPECT_EQ(code_of(redact_screenshot_png(png, 800, 600, 800, 600, {})), BrowserErrorCode::kFrameTooLarge);
}

TEST(RedactScreenshot, TheDecoderIsLimitedToSixtyFourMebibytes) {
  // 4100 x 4100 RGBA needs more than 64 MiB for its pixels alone.
  const Bytes png = make_png(solid_image(4100, 4100, {1, 1, 1, 255}), {.compression_level = 9});
  // The pixels take 4100 * 4100 * 4 = 67,240,000 bytes, just over the 67,108,864 allowed. Decoder
  // failures share one code, so this gives kRequestInvalid and not kFrameTooLarge.
  EXPECT_EQ(code_of(redact_screenshot_png(png, 4100, 4100, 4100, 4100, {})), BrowserErrorCode::kRequestInvalid);
}

TEST(ScreenshotMetadata, DescribesThePngAndIsCheckedAsTheReceiverChecksIt) {
  const Bytes png = make_png(gradient_image(16, 9));
  const auto built = build_screenshot_metadata("browser-binary-0123456789abcdef0123456789abcdef", 16, 9, png);
  ASSERT_TRUE(std::holds_alternative<browser_link::ScreenshotBinaryMetadata>(built));
  const auto& m = std::get<browser_link::ScreenshotBinaryMetadata>(built);
  EXPECT_EQ(m.binary_transfer_id, "browser-binary-0123456789abcdef0123456789abcdef");
  EXPECT_EQ(m.format, browser_link::ScreenshotFormat::kPng);
  EXPECT_EQ(m.width, 16);
  EXPECT_EQ(m.height, 9);
  EXPECT_EQ(m.byte_length, png.size());
  EXPECT_EQ(m.content_sha256, sha256(png));

  const std::string id = "browser-binary-0123456789abcdef0123456789abcdef";
  // Reduces a build to its code, with kOk for success, so each case below changes one argument of
  // a working call.
  const auto code = [&](std::string_view which, std::uint16_t w, std::uint16_t h, const Bytes& bytes) {
    auto r = build_screenshot_metadata(std::string(which), w, h, bytes);
    return std::holds_alternative<BrowserErrorCode>(r) ? std::get<BrowserErrorCode>(r) : BrowserErrorCode::kOk;
  };
  Bytes at_limit = png;
  at_limit.resize(kLargestScreenshotPng, 0);  // the checks read the signature, not the chunks
  EXPECT_EQ(code(id, 16, 9, at_limit), BrowserErrorCode::kOk);
  // One byte past the bound. Only a refusal is required here, not a particular code.
  at_limit.push_back(0);
  EXPECT_NE(code(id, 16, 9, at_limit), BrowserErrorCode::kOk);
  // This width and the height in the next case are each one past the 1600 x 1200 bound.
  EXPECT_EQ(code(id, 1601, 9, png), BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(code(id, 16, 1201, png), BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(code("short", 16, 9, png), BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(code(id, 16, 9, Bytes{1, 2, 3}), BrowserErrorCode::kRequestInvalid);
}

// The fuzz target's seeds and any crasher it found replay here.
TEST(RedactScreenshot, FuzzCorpusReplays) {
  namespace fs = std::filesystem;
  // Results are ignored: a file passes if handling it does not crash. A missing directory makes
  // the iterator throw, which fails the test.
  for (const auto& entry : fs::directory_iterator(fs::path(ZARIM_RUNNER_SCREENSHOT_TESTDATA) / "fuzz")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes data{std::istreambuf_iterator<char>(in), {}};
    const auto size = png_dimensions(data);
    if (std::holds_alternative<PngSize>(size)) {
      const PngSize s = std::get<PngSize>(size);
      // One small rectangle on a 4 x 4 viewport, so files that decode at the stated size go
      // through painting and encoding too.
      const std::vector<HostRect> rects = {{1, 1, 3, 3}};
      redact_screenshot_png(data, s.width, s.height, 4, 4, rects);
    }
  }
}

}  // namespace
}  // namespace zarim::runner
