/*
 * Checks the pixel mapping by turning a small image of letters and reading the result back as
 * text. The sides differ in length, so an orientation that fails to exchange them shows up, and
 * the letters are all different, so a misplaced pixel does too.
 */
#include "desktop/src/files/image_orientation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarim {
namespace {

// A 3 x 2 image whose pixels are the letters a..f (red channel), rows
// "abc" / "def".
RgbaImage letters() {
  RgbaImage image;
  image.width = 3;
  image.height = 2;
  std::vector<std::uint8_t> bytes;
  for (char c : std::string("abcdef")) bytes.insert(bytes.end(), {std::uint8_t(c), 0, 0, 255});
  image.pixels = PixelBuffer(bytes);
  return image;
}

std::string rows_of(const RgbaImage& image) {
  std::string out;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    if (y) out += '/';
    // Only the red byte is read back, at offset x * 4 in the row; the other three channels are not
    // compared.
    for (std::uint32_t x = 0; x < image.width; ++x) out += static_cast<char>(image.row(y)[x * 4]);
  }
  return out;
}

TEST(ApplyOrientation, EachOfTheEightExifOrientations) {
  const struct {
    Orientation orientation;
    const char* expected;
  } cases[] = {
      {Orientation::kNone, "abc/def"},
      {Orientation::kFlipHorizontal, "cba/fed"},
      {Orientation::kRotate180, "fed/cba"},
      {Orientation::kFlipVertical, "def/abc"},
      {Orientation::kRotate90FlipHorizontal, "ad/be/cf"},  // transpose
      {Orientation::kRotate90, "da/eb/fc"},                // clockwise
      {Orientation::kRotate270FlipHorizontal, "fc/eb/da"}, // transverse
      {Orientation::kRotate270, "cf/be/ad"},
  };
  for (const auto& c : cases) {
    const RgbaImage out = apply_orientation(letters(), c.orientation);
    EXPECT_EQ(rows_of(out), c.expected) << static_cast<int>(c.orientation);
    // The literal {3, 2} has to match the size of letters(); the last four cases expect 2 x 3.
    EXPECT_EQ(out.size(), oriented_size({3, 2}, c.orientation));
  }
}

}  // namespace
}  // namespace zarim
