/*
 * Exercises the PNG, JPEG, GIF and WebP decoders on files built in memory: good files must give
 * the expected pixels and orientation, and damaged or lying ones must be refused. Most tests go
 * through decode(), which opens a decoder, asks for its orientation, then its pixels, and gathers
 * the outcome in a Decoded whichever step failed. Tests that need the memory budget keep their own
 * DecodeContext, since its peak is read afterwards. The lying files come from patching the bytes
 * of a valid file at fixed offsets, or from building a PNG chunk by chunk.
 */
#include "desktop/src/files/image_decoder.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <string>

#include "desktop/src/files/testing/image_fixtures.h"

namespace zarim {
namespace {

using testing::Bytes;
using testing::pixel_at;
using Rgba = std::array<std::uint8_t, 4>;

// What one decode left behind. When opening or reading the orientation fails, image holds that
// error and header stays at its default, so header means something only once both steps have
// passed.
struct Decoded {
  Result<RgbaImage> image;
  Orientation orientation = Orientation::kNone;
  ImageSize header;
  std::string reason;
};

// Runs open, orientation, decode in that order and stops at the first failure, so a test can check
// the error without knowing which step raised it. The context is declared before the decoder and
// so outlives it.
Decoded decode(ImageFormat format, const Bytes& bytes) {
  DecodeContext context;
  auto decoder = open_image_decoder(format, bytes, context);
  if (!decoder.ok()) return {decoder.error(), Orientation::kNone, {}, context.failure_reason};
  auto orientation = (*decoder)->orientation();
  if (!orientation.ok()) return {orientation.error(), Orientation::kNone, {}, context.failure_reason};
  // Braces evaluate their items from left to right, so decode() has run before the failure reason
  // is copied. With the reason listed first, a failure in decode() would be reported with the text
  // from before it.
  Decoded out{(*decoder)->decode(), *orientation, (*decoder)->dimensions(), context.failure_reason};
  return out;
}

// Compares all four channels, alpha included, and the tolerance is inclusive: 247 against 255
// passes at 8, 246 does not. Tolerance 0 demands equality.
bool near(Rgba a, Rgba b, int tolerance) {
  for (int i = 0; i < 4; ++i)
    if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
  return true;
}

// The centre of each quadrant of an image made by quadrant_image.
void expect_quadrants(const RgbaImage& image, int tolerance, const std::string& label) {
  // Samples at a quarter and three quarters of each side, far from the colour edges that lossy
  // formats blur. For 64 x 48 that is x 16 and 48, y 12 and 36.
  const std::uint32_t w = image.width, h = image.height;
  EXPECT_TRUE(near(pixel_at(image, w / 4, h / 4), {255, 0, 0, 255}, tolerance)) << label;
  EXPECT_TRUE(near(pixel_at(image, 3 * w / 4, h / 4), {0, 255, 0, 255}, tolerance)) << label;
  EXPECT_TRUE(near(pixel_at(image, w / 4, 3 * h / 4), {0, 0, 255, 255}, tolerance)) << label;
  EXPECT_TRUE(near(pixel_at(image, 3 * w / 4, 3 * h / 4), {255, 255, 255, 255}, tolerance)) << label;
}

// Palette indices row by row: 0 top left, 1 top right, 2 bottom left, 3 bottom right. In 64 x 48
// the pixel (40, 30) gives 1 * 2 + 1 = 3. The numbering must follow the order of kQuadrantPalette.
std::vector<std::uint8_t> quadrant_indices(int w, int h) {
  std::vector<std::uint8_t> indices(std::size_t(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) indices[std::size_t(y) * w + x] = std::uint8_t((y >= h / 2) * 2 + (x >= w / 2));
  return indices;
}
// Red, green, blue, white, in the order expect_quadrants looks for them, so a GIF built from
// quadrant_indices shows the same picture as quadrant_image.
const std::vector<std::array<std::uint8_t, 3>> kQuadrantPalette = {
    {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};

// One picture through every format and variant, so a single check serves them all. Lossless
// variants must match exactly, while JPEG and lossy WebP get a small tolerance. The second frame
// of the animated WebP is almost black, so returning it instead of the first would fail the
// quadrants.
TEST(ImageDecoders, DecodeEachFormatToRgba8) {
  const RgbaImage quadrants = testing::quadrant_image(64, 48);
  const struct {
    const char* name;
    ImageFormat format;
    Bytes bytes;
    int tolerance;
  } cases[] = {
      {"png rgba", ImageFormat::kPng, testing::make_png(quadrants), 0},
      {"png interlaced", ImageFormat::kPng, testing::make_png(quadrants, {.interlace = true}), 0},
      {"jpeg baseline", ImageFormat::kJpeg, testing::make_jpeg(quadrants, {.quality = 95}), 8},
      {"jpeg progressive", ImageFormat::kJpeg, testing::make_jpeg(quadrants, {.quality = 95, .progressive = true}), 8},
      {"gif", ImageFormat::kGif, testing::make_gif(64, 48, kQuadrantPalette, {{0, 0, 64, 48, quadrant_indices(64, 48)}}), 0},
      {"gif interlaced", ImageFormat::kGif,
       testing::make_gif(64, 48, kQuadrantPalette, {{0, 0, 64, 48, quadrant_indices(64, 48), -1, true}}), 0},
      {"webp lossy", ImageFormat::kWebp, testing::make_webp(quadrants), 12},
      {"webp lossless", ImageFormat::kWebp, testing::make_webp(quadrants, {.lossless = true}), 0},
      {"webp animated", ImageFormat::kWebp, testing::make_animated_webp({quadrants, testing::solid_image(64, 48, {9, 9, 9, 255})}), 0},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.format, c.bytes);
    ASSERT_TRUE(d.image.ok()) << c.name << ": " << d.reason;
    // The size known from the header and the size of the decoded buffer are checked separately, as
    // callers decide on the first before the second exists.
    EXPECT_EQ(d.header, (ImageSize{64, 48})) << c.name;
    EXPECT_EQ(d.image->size(), (ImageSize{64, 48})) << c.name;
    expect_quadrants(*d.image, c.tolerance, c.name);
  }
}

TEST(ImageDecoders, PngColourTypesAndDepthsBecomeRgba8) {
  // 2 x 1 images; the second pixel is the interesting one.
  const struct {
    const char* name;
    int color_type;
    int bit_depth;
    // The packed samples of the single row, without a filter byte: two bytes for 8-bit gray,
    // twelve for 16-bit RGB.
    Bytes raw;
    Bytes palette;
    // For a palette image this is one alpha value per entry; for gray it is one 16-bit big-endian
    // sample value that counts as transparent.
    Bytes trns;
    Rgba second;
  } cases[] = {
      {"gray 8", PNG_COLOR_TYPE_GRAY, 8, {0, 200}, {}, {}, {200, 200, 200, 255}},
      {"gray 1", PNG_COLOR_TYPE_GRAY, 1, {0x40}, {}, {}, {255, 255, 255, 255}},
      {"gray alpha", PNG_COLOR_TYPE_GRAY_ALPHA, 8, {0, 0, 100, 50}, {}, {}, {100, 100, 100, 50}},
      {"rgb 16", PNG_COLOR_TYPE_RGB, 16, {0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00}, {}, {}, {255, 128, 0, 255}},
      {"palette with tRNS", PNG_COLOR_TYPE_PALETTE, 8, {0, 1}, {1, 2, 3, 40, 50, 60}, {255, 7}, {40, 50, 60, 7}},
      {"gray with tRNS key", PNG_COLOR_TYPE_GRAY, 8, {0, 9}, {}, {0, 9}, {9, 9, 9, 0}},
  };
  // How the second pixel comes about: 0x40 is binary 01000000, so at one bit per pixel the second
  // is 1 and widens to 255. The 16-bit samples 0xFFFF, 0x8000 and 0 become 255, 128 and 0. Palette
  // index 1 picks 40, 50, 60 and the second alpha, 7. The gray key {0, 9} equals the sample 9,
  // which keeps its value but gets alpha 0.
  for (const auto& c : cases) {
    Decoded d = decode(ImageFormat::kPng, testing::make_png_raw(2, 1, c.color_type, c.bit_depth, c.raw, c.palette, c.trns));
    ASSERT_TRUE(d.image.ok()) << c.name << ": " << d.reason;
    EXPECT_EQ(pixel_at(*d.image, 1, 0), c.second) << c.name;
  }
}

// Two cases where the decoder has to add channels the file lacks: a one-channel JPEG spreads its
// gray over red, green and blue with full alpha, and a GIF gets its alpha from a transparent
// index.
TEST(ImageDecoders, GrayscaleJpegAndGifTransparency) {
  Decoded gray = decode(ImageFormat::kJpeg, testing::make_jpeg(testing::solid_image(16, 16, {90, 90, 90, 255}), {.grayscale = true}));
  ASSERT_TRUE(gray.image.ok()) << gray.reason;
  EXPECT_TRUE(near(pixel_at(*gray.image, 8, 8), {90, 90, 90, 255}, 2));

  // A 2 x 2 frame at (1, 1) on a 4 x 4 screen, index 1 transparent: the
  // screen outside the frame and the transparent pixels stay clear.
  Bytes gif = testing::make_gif(4, 4, {{10, 20, 30}, {0, 0, 0}}, {{1, 1, 2, 2, {0, 1, 1, 0}, 1}});
  Decoded d = decode(ImageFormat::kGif, gif);
  ASSERT_TRUE(d.image.ok()) << d.reason;
  EXPECT_EQ(pixel_at(*d.image, 0, 0), (Rgba{0, 0, 0, 0}));
  // The frame's indices {0, 1, 1, 0} start at (1, 1), so screen pixel (2, 1) takes index 1 and (2,
  // 2) takes index 0. A decoder that ignored the frame offset would put colour at (0, 0).
  EXPECT_EQ(pixel_at(*d.image, 1, 1), (Rgba{10, 20, 30, 255}));
  EXPECT_EQ(pixel_at(*d.image, 2, 1), (Rgba{0, 0, 0, 0}));
  EXPECT_EQ(pixel_at(*d.image, 2, 2), (Rgba{10, 20, 30, 255}));
}

// Four-channel JPEGs come as plain CMYK or as YCCK, which needs one more conversion. Both must end
// in the same colours; a wrong ink polarity would turn the quadrants into other colours.
TEST(ImageDecoders, CmykJpegBecomesRgb) {
  const RgbaImage quadrants = testing::quadrant_image(32, 32);
  for (bool ycck : {false, true}) {
    Decoded d = decode(ImageFormat::kJpeg, testing::make_jpeg(quadrants, {.quality = 95, .cmyk = true, .ycck = ycck}));
    ASSERT_TRUE(d.image.ok()) << d.reason;
    expect_quadrants(*d.image, 8, ycck ? "ycck" : "cmyk");
  }
}

TEST(ImageDecoders, AnimatedGifYieldsItsFirstFrame) {
  std::vector<testing::GifFrame> frames;
  // Frames alternate between index 0 and 1, each covering the whole 8 x 8 screen. Frame 0 is red
  // and frame 299 green, so a red corner shows that later frames were not painted over the first.
  for (int i = 0; i < 300; ++i) frames.push_back({0, 0, 8, 8, std::vector<std::uint8_t>(64, std::uint8_t(i % 2))});
  Decoded d = decode(ImageFormat::kGif, testing::make_gif(8, 8, {{200, 0, 0}, {0, 200, 0}}, frames));
  ASSERT_TRUE(d.image.ok()) << d.reason;
  EXPECT_EQ(pixel_at(*d.image, 7, 7), (Rgba{200, 0, 0, 255}));
}

// The EXIF values map as 3 to a half turn, 6 to 90 degrees, 8 to 270 and 5 to a turn with a
// mirror. The decoder only reports the orientation; turning the pixels is left to the caller,
// hence the unchanged 16 x 8 size.
TEST(ImageDecoders, OrientationIsReportedWhereTheFormatCarriesIt) {
  const RgbaImage image = testing::quadrant_image(16, 8);
  const struct {
    const char* name;
    ImageFormat format;
    Bytes bytes;
    Orientation expected;
  } cases[] = {
      {"jpeg", ImageFormat::kJpeg, testing::make_jpeg(image, {.app1 = testing::exif_orientation_block(6)}), Orientation::kRotate90},
      {"jpeg big-endian", ImageFormat::kJpeg, testing::make_jpeg(image, {.app1 = testing::exif_orientation_block(3, true)}), Orientation::kRotate180},
      {"jpeg without exif", ImageFormat::kJpeg, testing::make_jpeg(image), Orientation::kNone},
      {"png eXIf", ImageFormat::kPng, testing::make_png(image, {.exif = testing::exif_orientation_block(8, false, true)}), Orientation::kRotate270},
      {"webp EXIF", ImageFormat::kWebp, testing::make_webp(image, {.exif = testing::exif_orientation_block(5, false, true)}), Orientation::kRotate90FlipHorizontal},
      {"gif", ImageFormat::kGif, testing::make_gif(16, 8, kQuadrantPalette, {{0, 0, 16, 8, quadrant_indices(16, 8)}}), Orientation::kNone},
  };
  for (const auto& c : cases) {
    Decoded d = decode(c.format, c.bytes);
    ASSERT_TRUE(d.image.ok()) << c.name << ": " << d.reason;
    EXPECT_EQ(d.orientation, c.expected) << c.name;
    EXPECT_EQ(d.image->size(), (ImageSize{16, 8})) << c.name << ": pixels stay in stored orientation";
  }
}

TEST(ImageDecoders, MalformedExifStillDecodesAsStored) {
  const RgbaImage image = testing::quadrant_image(16, 8);
  // A valid little-endian TIFF start ("II", 42) whose directory offset is 0x7FFFFFFF, far outside
  // these 17 bytes. A reader has to check the offset before following it.
  Bytes garbage{'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3};
  Bytes cut = testing::exif_orientation_block(6);
  // Leaves 13 bytes after the six-byte "Exif" prefix, too few for an 8-byte TIFF header and a
  // 12-byte directory entry. Read whole, the block would say orientation 6, so kNone shows that
  // the partial entry was not used.
  cut.resize(19);
  for (const Bytes& app1 : {garbage, cut}) {
    Decoded d = decode(ImageFormat::kJpeg, testing::make_jpeg(image, {.app1 = app1}));
    ASSERT_TRUE(d.image.ok()) << d.reason;
    EXPECT_EQ(d.orientation, Orientation::kNone);
  }
  // The same for PNG's eXIf and WebP's EXIF chunk.
  const Bytes bare_garbage(garbage.begin() + 6, garbage.end());
  // These chunks hold the TIFF data without the "Exif" prefix, which is why the first six bytes
  // were dropped. Bad metadata must not cost the user the picture.
  for (const Bytes& exif : {bare_garbage, Bytes{'h', 'i'}, Bytes{}}) {
    Decoded png = decode(ImageFormat::kPng, testing::make_png(image, {.exif = exif}));
    ASSERT_TRUE(png.image.ok()) << png.reason;
    EXPECT_EQ(png.orientation, Orientation::kNone);
    Decoded webp = decode(ImageFormat::kWebp, testing::make_webp(image, {.exif = exif}));
    ASSERT_TRUE(webp.image.ok()) << webp.reason;
    EXPECT_EQ(webp.orientation, Orientation::kNone);
  }
}

// Every format refuses a file cut short, garbage, and another format's bytes.
TEST(ImageDecoders, RefuseTruncatedGarbageAndForeignFiles) {
  const RgbaImage image = testing::gradient_image(40, 30);
  const struct {
    const char* name;
    ImageFormat format;
    Bytes bytes;
  } formats[] = {
      {"png", ImageFormat::kPng, testing::make_png(image)},
      {"jpeg", ImageFormat::kJpeg, testing::make_jpeg(image)},
      {"gif", ImageFormat::kGif, testing::make_gif(40, 30, kQuadrantPalette, {{0, 0, 40, 30, quadrant_indices(40, 30)}})},
      {"webp", ImageFormat::kWebp, testing::make_webp(image)},
  };
  for (const auto& f : formats) {
    // The short cuts end inside or just after the file signature, and half a file ends among its
    // data. Dropping the last two bytes is the subtle one: a JPEG loses only its end marker and a
    // PNG only half of the final CRC, yet both must be refused.
    for (std::size_t keep : {std::size_t{0}, std::size_t{1}, std::size_t{7}, f.bytes.size() / 2, f.bytes.size() - 2}) {
      if (f.format == ImageFormat::kGif && keep == f.bytes.size() - 2) continue;  // only the trailer is gone
      Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<std::ptrdiff_t>(keep));
      Decoded d = decode(f.format, cut);
      ASSERT_FALSE(d.image.ok()) << f.name << " cut to " << keep;
      EXPECT_EQ(d.image.error().code, "image_decode_failed") << f.name << " cut to " << keep;
    }
    Bytes noise(4096);
    // Computed, so each run sees the same bytes. It starts 0x00, 0xDD, 0xBB (7919 >> 3 is 989, low
    // byte 0xDD), which begins none of the four formats.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 7919 >> 3);
    EXPECT_FALSE(decode(f.format, noise).image.ok()) << f.name;
    for (const auto& other : formats) {
      if (other.format == f.format) continue;
      // The named format decides which decoder runs, so valid bytes of another format must fail
      // like garbage, with the same error code.
      Decoded d = decode(f.format, other.bytes);
      ASSERT_FALSE(d.image.ok()) << other.name << " bytes given to " << f.name;
      EXPECT_EQ(d.image.error().code, "image_decode_failed");
    }
  }
}

TEST(ImageDecoders, PngWithABadCrcIsRefused) {
  const Bytes good = testing::make_png(testing::gradient_image(8, 8));
  // IEND comes after the last pixel, so catching its bad CRC means reading the file to its end and
  // not stopping once the rows are complete.
  for (const char* chunk : {"IHDR", "IDAT", "IEND"}) {
    Bytes bad = good;
    const std::size_t at = testing::find_png_chunk(bad, chunk);
    ASSERT_NE(at, testing::kNoChunk) << chunk;
    // A chunk is a four-byte big-endian length, a four-byte type, the data and the CRC, and the
    // offset points at the length. For IHDR, 13 bytes long, the CRC starts at offset + 21; for the
    // empty IEND at offset + 8.
    const std::uint32_t length = std::uint32_t{bad[at]} << 24 | bad[at + 1] << 16 | bad[at + 2] << 8 | bad[at + 3];
    bad[at + 8 + length] ^= 0x01;  // first CRC byte
    Decoded d = decode(ImageFormat::kPng, bad);
    EXPECT_FALSE(d.image.ok()) << chunk;
  }
  // An ancillary chunk that libpng would otherwise skip quietly.
  Bytes with_exif = testing::make_png(testing::gradient_image(8, 8), {.exif = testing::exif_orientation_block(1, false, true)});
  const std::size_t at = testing::find_png_chunk(with_exif, "eXIf");
  ASSERT_NE(at, testing::kNoChunk);
  with_exif[at + 8] ^= 0x01;  // payload changed, CRC left stale
  EXPECT_FALSE(decode(ImageFormat::kPng, with_exif).image.ok());
}

// A PNG of the given header size whose single IDAT holds `raw` (already
// filtered scanlines) deflated.
Bytes png_with_idat(std::uint32_t width, std::uint32_t height, const Bytes& raw) {
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Appends one chunk with four zero bytes where the CRC belongs and has it filled in last,
  // because the CRC covers the type and data that must already be in place. The start offset is
  // taken before anything is appended.
  auto chunk = [&](const char* type, const Bytes& data) {
    const std::size_t at = png.size();
    const auto n = static_cast<std::uint32_t>(data.size());
    png.insert(png.end(), {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8), std::uint8_t(n)});
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    png.insert(png.end(), 4, 0);
    testing::fix_png_chunk_crc(png, at);
  };
  Bytes ihdr{std::uint8_t(width >> 24), std::uint8_t(width >> 16), std::uint8_t(width >> 8), std::uint8_t(width),
             std::uint8_t(height >> 24), std::uint8_t(height >> 16), std::uint8_t(height >> 8), std::uint8_t(height),
             8, 0, 0, 0, 0};  // 8-bit gray
  chunk("IHDR", ihdr);
  // compressBound gives the worst-case size for the buffer. compress2 then stores the real length
  // in size, and the buffer is cut to it so no stray bytes enter the IDAT.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes deflated(size);
  compress2(deflated.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 1);
  deflated.resize(size);
  chunk("IDAT", deflated);
  chunk("IEND", {});
  return png;
}

TEST(ImageDecoders, LyingPngHeadersAreRefused) {
  // A 1 x 1 header over forty megapixels of data.
  Decoded small_header = decode(ImageFormat::kPng, png_with_idat(1, 1, Bytes(40'000'000, 0)));
  // A 1 x 1 gray image uses two bytes, the filter byte and one sample. The other 39,999,998 are
  // surplus, and the decoder must refuse them, not quietly ignore them.
  ASSERT_FALSE(small_header.image.ok());
  EXPECT_EQ(small_header.image.error().code, "image_decode_failed");

  // The reverse: forty megapixels announced, one row of data present. The
  // pixel buffer is within the budget; the missing rows refuse the file.
  DecodeContext context;
  // 8001 bytes are one filter byte and 8000 samples, the first of 5000 rows.
  Bytes big_header = png_with_idat(8000, 5000, Bytes(8001, 0));
  auto decoder = open_image_decoder(ImageFormat::kPng, big_header, context);
  // Opening has to succeed, as the header is consistent in itself. The lie shows only when the
  // rows run out during decode().
  ASSERT_TRUE(decoder.ok());
  EXPECT_EQ((*decoder)->dimensions(), (ImageSize{8000, 5000}));
  auto pixels = (*decoder)->decode();
  ASSERT_FALSE(pixels.ok());
  EXPECT_LE(context.budget.peak(), kDecoderAllocationLimit);
}

// The offset of the first image descriptor: after the screen descriptor, the
// global colour table and any extensions.
std::size_t gif_image_descriptor(const Bytes& gif) {
  // Six bytes of signature and version plus seven of screen descriptor. In byte 10 the top bit
  // announces a colour table and the low three bits n give 2^(n+1) entries of three bytes: four
  // colours mean n = 1 and 12 bytes, so the walk goes on at 25.
  std::size_t at = 13;
  if (gif[10] & 0x80) at += 3 * (std::size_t{1} << ((gif[10] & 7) + 1));
  while (at < gif.size() && gif[at] == 0x21) {
    // Steps over the introducer and label, then over data blocks that each begin with their
    // length, then over the closing zero. An extension with one block of four bytes takes 2 + 5 +
    // 1 = 8.
    at += 2;
    while (gif[at] != 0) at += gif[at] + 1u;
    at += 1;
  }
  return at;
}

TEST(ImageDecoders, GifHeadersThatUnderstateTheImageAreRefused) {
  // A frame larger than the logical screen.
  Bytes outside = testing::make_gif(2, 2, kQuadrantPalette, {{0, 0, 4, 4, std::vector<std::uint8_t>(16, 1)}});
  EXPECT_FALSE(decode(ImageFormat::kGif, outside).image.ok());
  Bytes offset = testing::make_gif(4, 4, kQuadrantPalette, {{3, 3, 2, 2, std::vector<std::uint8_t>(4, 1)}});
  // The 2 x 2 frame would fit by size, but starting at 3 it ends at 5 on a screen 4 wide. Position
  // and size must be checked together.
  EXPECT_FALSE(decode(ImageFormat::kGif, offset).image.ok());

  // A 1 x 1 frame followed by far more image data than one pixel can use:
  // encode 300 x 300 of noise and patch the descriptors to 1 x 1.
  std::vector<std::uint8_t> noise(300 * 300);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 30);
  Bytes big = testing::make_gif(300, 300, kQuadrantPalette, {{0, 0, 300, 300, noise}});
  // Logical screen size at 6..9, image descriptor (0x2C) size at +5..+8.
  big[6] = 1; big[7] = 0; big[8] = 1; big[9] = 0;
  const std::size_t desc = gif_image_descriptor(big);
  // Guards the patch below: at a wrong offset it would damage other bytes, and the file could be
  // refused for another reason.
  ASSERT_EQ(big[desc], 0x2C);
  big[desc + 5] = 1; big[desc + 6] = 0; big[desc + 7] = 1; big[desc + 8] = 0;
  Decoded d = decode(ImageFormat::kGif, big);
  ASSERT_FALSE(d.image.ok());
  // The exact reason matters, as a decoder that merely stumbled over the patched file would also
  // fail.
  EXPECT_EQ(d.reason, "gif: more image data than the frame holds");
}

// Returns the offset of the 0xFF byte of the first match after the two-byte start marker. It scans
// bytes and does not walk segments; the loop stops one short so the second byte can be read.
std::size_t find_marker(const Bytes& jpeg, std::uint8_t marker) {
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == marker) return i;
  return testing::kNoChunk;
}

TEST(ImageDecoders, LyingJpegHeadersAreRefused) {
  const Bytes small = testing::make_jpeg(testing::noise_image(64, 64, 5, false), {.quality = 95});
  const std::size_t sof = find_marker(small, 0xC0);
  ASSERT_NE(sof, testing::kNoChunk);

  // 1 x 1 announced over the data of 64 x 64: the rest is extraneous data.
  Bytes understated = small;
  // After the marker, length and precision come the height at +5 and the width at +7, both
  // big-endian.
  understated[sof + 5] = 0; understated[sof + 6] = 1; understated[sof + 7] = 0; understated[sof + 8] = 1;
  Decoded d = decode(ImageFormat::kJpeg, understated);
  EXPECT_EQ(d.header, (ImageSize{1, 1}));
  ASSERT_FALSE(d.image.ok());
  // libjpeg reports extraneous data as a warning and carries on. Seeing its text as the reason
  // shows that the decoder treats the warning as a failure.
  EXPECT_NE(d.reason.find("Corrupt JPEG data"), std::string::npos) << d.reason;

  // 8000 x 5000 announced over the same data: it runs out.
  Bytes overstated = small;
  // Height comes first: 0x1388 is 5000 and 0x1F40 is 8000.
  overstated[sof + 5] = 0x13; overstated[sof + 6] = 0x88; overstated[sof + 7] = 0x1F; overstated[sof + 8] = 0x40;
  d = decode(ImageFormat::kJpeg, overstated);
  EXPECT_EQ(d.header, (ImageSize{8000, 5000}));
  ASSERT_FALSE(d.image.ok());
}

TEST(ImageDecoders, LyingWebpCanvasIsRefused) {
  // The EXIF chunk makes an extended file, whose VP8X canvas must match the
  // bitstream it holds.
  Bytes webp = testing::make_webp(testing::gradient_image(16, 16), {.exif = testing::exif_orientation_block(1, false, true)});
  // The first chunk's name follows the 12-byte RIFF header. Only in a VP8X chunk does byte 24
  // begin the canvas width, after the 8-byte chunk header and four bytes of flags and reserved
  // space.
  ASSERT_EQ(std::string(webp.begin() + 12, webp.begin() + 16), "VP8X");
  webp[24] = 0xFF;  // canvas width - 1, low byte: 256 wide
  Decoded d = decode(ImageFormat::kWebp, webp);
  EXPECT_FALSE(d.image.ok());
}

TEST(ImageDecoders, BudgetCapsThePixelBuffer) {
  DecodeContext context;
  // The small budget must be in place before the decoder opens, so that allocations made while
  // opening count against it too.
  context.budget = DecoderMemoryBudget(1000);
  const Bytes png = testing::make_png(testing::gradient_image(20, 20));  // 1600 bytes of RGBA
  auto decoder = open_image_decoder(ImageFormat::kPng, png, context);
  // libpng's own structures alone may exceed so small a budget.
  if (decoder.ok()) {
    EXPECT_FALSE((*decoder)->decode().ok());
  }
  // Holds whichever step ran out: a refused allocation must not push the peak over the limit.
  EXPECT_LE(context.budget.peak(), 1000u);
}

}  // namespace
}  // namespace zarim
