/*
 * Tests the whole pipeline from encoded bytes to normalised PNG, mostly through normalize(), which
 * supplies a fresh context for each call. Results are judged by the reported size and error code,
 * and where pixels matter by decoding the output again with read_back(). Limits are probed with
 * PNGs that hold almost no data behind a large header, so the error code tells which stage refused
 * them. The last test replays stored inputs from disk with a context of its own, to look at the
 * memory peak.
 */
#include "desktop/src/files/image_normalizer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "desktop/src/files/testing/image_fixtures.h"

namespace zarim {
namespace {

using testing::Bytes;
using testing::pixel_at;
using Rgba = std::array<std::uint8_t, 4>;

// The context ends with the call, so neither the failure reason nor the budget can be seen through
// this helper. Tests that need them call normalize_image directly.
Result<NormalizedPng> normalize(ImageFormat format, const Bytes& bytes) {
  DecodeContext context;
  return normalize_image(format, bytes, context);
}

// The normalised PNG read back with our own decoder.
RgbaImage read_back(const NormalizedPng& png) {
  DecodeContext context;
  auto decoder = open_image_decoder(ImageFormat::kPng, png.png, context);
  // EXPECT and not ASSERT, because ASSERT leaves the function without a value and so works only in
  // functions returning void.
  EXPECT_TRUE(decoder.ok());
  auto image = (*decoder)->decode();
  EXPECT_TRUE(image.ok());
  return std::move(image).value();
}

// A PNG whose header states the given size over one deflated zero byte.
Bytes png_header_only(std::uint32_t width, std::uint32_t height) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Appends a chunk with an empty CRC field and has the CRC computed once type and data are in
  // place. Correct CRCs matter here: a bad one would refuse the file before its size is looked at.
  auto chunk = [&](const char* type, const Bytes& data) {
    const std::size_t at = png.size();
    const auto n = static_cast<std::uint32_t>(data.size());
    png.insert(png.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    png.insert(png.end(), 4, 0);
    testing::fix_png_chunk_crc(png, at);
  };
  chunk("IHDR", {std::uint8_t(width >> 24), std::uint8_t(width >> 16), std::uint8_t(width >> 8), std::uint8_t(width),
                 std::uint8_t(height >> 24), std::uint8_t(height >> 16), std::uint8_t(height >> 8),
                 std::uint8_t(height), 8, 0, 0, 0, 0});
  // A lone filter byte with no sample after it, too short even for a 1 x 1 image. Decoding such a
  // file therefore fails at any size.
  Bytes zero{0};
  uLongf size = 64;
  Bytes deflated(size);
  compress2(deflated.data(), &size, zero.data(), 1, 9);
  deflated.resize(size);
  chunk("IDAT", deflated);
  chunk("IEND", {});
  return png;
}

// Values on both sides of each limit. The square pair brackets the area: 6324 x 6324 is 39,992,976
// and passes, 6325 x 6325 is 40,005,625 and does not.
TEST(VisionLimits, SidesAndArea) {
  const struct {
    ImageSize size;
    bool ok;
  } cases[] = {
      {{1, 1}, true},          {{20000, 2000}, true},   {{2000, 20000}, true},
      {{6324, 6324}, true},    {{20000, 2001}, false},  {{20001, 1}, false},
      {{1, 20001}, false},     {{0, 10}, false},        {{10, 0}, false},
      {{6325, 6325}, false},   {{UINT32_MAX, UINT32_MAX}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(within_vision_limits(c.size), c.ok) << c.size.width << "x" << c.size.height;
}

TEST(NormalizeImage, DimensionsAreCheckedBeforeAnyPixelIsDecoded) {
  // The IDAT holds one byte: a decode would fail, so "exceeded" proves the
  // check came first, and "decode failed" proves the size passed it.
  const struct {
    std::uint32_t width, height;
    const char* code;
  } cases[] = {
      {20000, 2001, "image_dimensions_exceeded"},
      {20001, 1, "image_dimensions_exceeded"},
      {1000000, 1000000, "image_dimensions_exceeded"},
      {20000, 2000, "image_decode_failed"},
  };
  for (const auto& c : cases) {
    auto result = normalize(ImageFormat::kPng, png_header_only(c.width, c.height));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, c.code) << c.width << "x" << c.height;
  }
  auto exceeded = normalize(ImageFormat::kPng, png_header_only(20001, 1));
  // The text and the missing details are part of what callers see; unlike the too-large error,
  // this one names no limit.
  EXPECT_EQ(exceeded.error().message, "The selected image dimensions exceed the bounded vision limit.");
  EXPECT_FALSE(exceeded.error().details.has_value());
}

TEST(NormalizeImage, ExifRotatedJpegComesOutUprightWithoutResampling) {
  // Stored 1200 x 1600 with orientation 6: 1600 x 1200 upright, inside the box.
  const RgbaImage stored = testing::quadrant_image(1200, 1600);
  auto result = normalize(ImageFormat::kJpeg,
                          testing::make_jpeg(stored, {.quality = 80, .app1 = testing::exif_orientation_block(6)}));
  ASSERT_TRUE(result.ok()) << result.error().code;
  // The unchanged size shows that fitting looks at the upright image. Judged as stored, a height
  // of 1600 would break the 1200 limit and the image would shrink to 900 x 1200.
  EXPECT_EQ(result->width, 1600u);
  EXPECT_EQ(result->height, 1200u);
  // Rotated clockwise: the stored bottom-left (blue) is now top-left.
  const RgbaImage upright = read_back(*result);
  // The allowance of 8 per channel absorbs the loss from JPEG coding.
  auto close = [](Rgba a, Rgba b) {
    for (int i = 0; i < 4; ++i)
      if (std::abs(int(a[i]) - int(b[i])) > 8) return false;
    return true;
  };
  EXPECT_TRUE(close(pixel_at(upright, 400, 300), {0, 0, 255, 255}));
  // The rest of the clockwise turn: stored top-left red moves to top right, bottom-right white to
  // bottom left, and top-right green to bottom right. A turn the other way would swap red with
  // white.
  EXPECT_TRUE(close(pixel_at(upright, 1200, 300), {255, 0, 0, 255}));
  EXPECT_TRUE(close(pixel_at(upright, 400, 900), {255, 255, 255, 255}));
  EXPECT_TRUE(close(pixel_at(upright, 1200, 900), {0, 255, 0, 255}));
}

// The tighter side sets the scale. 3200 x 1200 is halved by its width. 1300 x 2000 stands 2000 x
// 1300 upright, where the width asks for 0.8 and the height only for about 0.92, so 0.8 gives 1600
// x 1040. Images already inside the box keep their size and are not enlarged.
TEST(NormalizeImage, FitsIntoTheBoxAfterTurning) {
  const struct {
    const char* name;
    Bytes bytes;
    ImageSize expected;
  } cases[] = {
      {"3200x1200 fitted", testing::make_png(testing::gradient_image(3200, 1200), {.compression_level = 1}), {1600, 600}},
      {"1000x500 only re-encoded", testing::make_png(testing::gradient_image(1000, 500)), {1000, 500}},
      {"1300x2000 rotated 90 then fitted",
       testing::make_png(testing::gradient_image(1300, 2000),
                         {.exif = testing::exif_orientation_block(8, false, true), .compression_level = 1}),
       {1600, 1040}},
      {"1x1", testing::make_png(testing::solid_image(1, 1, {1, 2, 3, 4})), {1, 1}},
  };
  for (const auto& c : cases) {
    auto result = normalize(ImageFormat::kPng, c.bytes);
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().code;
    EXPECT_EQ((ImageSize{result->width, result->height}), c.expected) << c.name;
    // Also reads the size from the PNG itself, as the reported width and height are separate
    // fields that could disagree with it.
    EXPECT_EQ(read_back(*result).size(), c.expected) << c.name;
  }
}

// The input fills the box exactly, so fitting changes nothing and the byte limit alone drives the
// shrinking.
TEST(NormalizeImage, OutputIsAnRgba8PngWithinTheByteBound) {
  auto result = normalize(ImageFormat::kPng, testing::make_png(testing::noise_image(1600, 1200, 7, true), {.compression_level = 0}));
  ASSERT_TRUE(result.ok()) << result.error().code;
  EXPECT_GE(result->png.size(), 1u);
  EXPECT_LE(result->png.size(), kMaxNormalizedPngBytes);
  // Noise does not compress: it took shrink steps of four fifths (1600 ->
  // 1280 -> 1024 -> 819 -> 655) to fit.
  EXPECT_EQ((ImageSize{result->width, result->height}), (ImageSize{655, 491}));
  // Eight bytes of signature, eight of chunk length and type, and eight of width and height put
  // the bit depth at offset 24. The size check keeps both reads in range.
  ASSERT_GE(result->png.size(), 26u);
  EXPECT_EQ(result->png[24], 8);  // bit depth
  EXPECT_EQ(result->png[25], 6);  // colour type RGBA
}

TEST(NormalizeImage, TooLargeWhenASideCannotShrinkFurther) {
  // 1600 x 256 of noise with noisy alpha: about 1.6 MiB as PNG, and a side
  // below 257 forbids another step.
  auto result = normalize(ImageFormat::kWebp, testing::make_webp(testing::noise_image(1600, 256, 3, true), {.lossless = true}));
  // The raw pixels are 1600 * 256 * 4 = 1,638,400 bytes, over the limit. The lossless input keeps
  // the noise intact, and the short side of 256 ends the loop after the first encoding.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().code, "image_normalized_too_large");
  EXPECT_EQ(result.error().message, "The normalized image exceeds the provider transport limit.");
  // Written as a number and not as the constant, so a change of the limit that callers are told
  // about shows up here.
  EXPECT_EQ(result.error().details, (Json{{"maxBytes", 1572864}}));
}

// The bytes are a valid PNG, so only the caller's choice of JPEG can make this fail. There is no
// fallback to the format the bytes suggest.
TEST(NormalizeImage, FormatComesFromTheCallerNotTheBytes) {
  const Bytes png = testing::make_png(testing::gradient_image(10, 10));
  auto as_jpeg = normalize(ImageFormat::kJpeg, png);
  ASSERT_FALSE(as_jpeg.ok());
  EXPECT_EQ(as_jpeg.error().code, "image_decode_failed");
  EXPECT_EQ(as_jpeg.error().message, "The selected image could not be decoded.");
}

TEST(NormalizeImage, DecompressionBombsStayBounded) {
  // Beyond the limits: refused from the header whatever follows.
  EXPECT_EQ(normalize(ImageFormat::kPng, png_header_only(65535, 65535)).error().code, "image_dimensions_exceeded");
  Bytes gif = testing::make_gif(2, 2, {{0, 0, 0}, {1, 1, 1}}, {{0, 0, 2, 2, {0, 1, 1, 0}}});
  // Both sides are little-endian 16-bit values, so 0xFFFF each is the largest screen a GIF can
  // state. The frame inside stays 2 x 2; the screen size alone gets the file refused.
  gif[6] = gif[7] = gif[8] = gif[9] = 0xFF;  // 65535 x 65535 logical screen
  EXPECT_EQ(normalize(ImageFormat::kGif, gif).error().code, "image_dimensions_exceeded");
  // Within the limits: a 20000 x 2000 image of one colour decodes within the
  // budget and fits into 1600 x 160.
  auto flat = normalize(ImageFormat::kJpeg, testing::make_jpeg(testing::solid_image(20000, 2000, {5, 6, 7, 255}), {.quality = 50}));
  // Sits exactly on the area limit and needs 160,000,000 bytes as RGBA. The scale is 1600 / 20000
  // = 0.08, which takes the height from 2000 to 160.
  ASSERT_TRUE(flat.ok()) << flat.error().code;
  EXPECT_EQ((ImageSize{flat->width, flat->height}), (ImageSize{1600, 160}));
}

// Inputs kept from fuzzing (first byte: 0 PNG, 1 JPEG, 2 GIF, 3 WebP, as the
// fuzz target reads them). Each must end within the budget, and a success
// must keep the read's promises.
TEST(NormalizeImage, FuzzFindingsStayFixed) {
  const std::filesystem::path dir = std::filesystem::path(ZARIM_FILES_TESTDATA) / "fuzz";
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const Bytes data{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // An empty file has no format byte, so both data[0] and subspan(1) below would be out of
    // range.
    ASSERT_FALSE(data.empty()) << entry.path();
    static constexpr ImageFormat kFormats[] = {ImageFormat::kPng, ImageFormat::kJpeg, ImageFormat::kGif,
                                               ImageFormat::kWebp};
    DecodeContext context;
    // The remainder keeps any first byte valid: 6 gives 2, a GIF. The image starts after that
    // byte.
    auto result = normalize_image(kFormats[data[0] % 4], std::span(data).subspan(1), context);
    EXPECT_LE(context.budget.peak(), kDecoderAllocationLimit) << entry.path();
    // A refusal is a fine outcome for these inputs. Only the memory bound above applies to every
    // file.
    if (result.ok()) {
      EXPECT_LE(result->png.size(), kMaxNormalizedPngBytes) << entry.path();
      EXPECT_LE(result->width, 1600u) << entry.path();
      EXPECT_LE(result->height, 1200u) << entry.path();
    }
    ++count;
  }
  // Without this, an empty directory would let the test pass having checked nothing.
  EXPECT_GT(count, 0);
}

}  // namespace
}  // namespace zarim
