/*
 * Pins the sizing arithmetic and the area averaging to results that can be worked out by hand. The
 * size tests compare whole ImageSize values; the pixel tests build an image with row_of or the
 * shared fixtures, downscale it and read the result back. Colours are compared exactly, so a
 * rounding change of one level fails here.
 */
#include "desktop/src/files/area_downscale.h"

#include <gtest/gtest.h>

#include <vector>

#include "desktop/src/files/testing/image_fixtures.h"

namespace zarim {
namespace {

using testing::pixel_at;

TEST(DownscaleSize, RatioOfTheTighterSideRoundedHalfAwayFromZero) {
  const struct {
    ImageSize from, box, expected;
  } cases[] = {
      {{3200, 1200}, {1600, 1200}, {1600, 600}},
      {{1200, 3200}, {1600, 1200}, {450, 1200}},
      {{4000, 3000}, {1600, 1200}, {1600, 1200}},
      {{1601, 1}, {1600, 1200}, {1600, 1}},        // never below one pixel
      {{20000, 1}, {1600, 1200}, {1600, 1}},
      {{1, 20000}, {1600, 1200}, {1, 1200}},       // 0.06 rounds to 0, kept at 1
      {{5, 3}, {2, 100}, {2, 1}},                   // 1.2 -> 1
      {{1025, 5}, {1024, 5}, {1024, 5}},            // 4.995 -> 5
      {{1000, 500}, {800, 400}, {800, 400}},
      {{1024, 768}, {819, 614}, {819, 614}},        // 0.7995 * 1024 = 818.67 -> 819
      {{30, 10}, {25, 8}, {24, 8}},                 // 0.8: 24 x 8 exactly
      {{7, 5}, {5, 4}, {5, 4}},                     // 5/7: 5.0 x 3.57 -> 5 x 4
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downscale_size(c.from, c.box), c.expected) << c.from.width << "x" << c.from.height;
  }
}

TEST(FitSize, OnlyImagesOutsideTheBoxAreResampled) {
  EXPECT_EQ(fit_size({1000, 500}, {1600, 1200}), (ImageSize{1000, 500}));
  EXPECT_EQ(fit_size({1600, 1200}, {1600, 1200}), (ImageSize{1600, 1200}));
  // One row too many is enough to resample: the ratio is 1200 / 1201, and 1600 times that is
  // 1598.67, which rounds to 1599.
  EXPECT_EQ(fit_size({1600, 1201}, {1600, 1200}), (ImageSize{1599, 1200}));
  EXPECT_EQ(fit_size({3200, 1200}, {1600, 1200}), (ImageSize{1600, 600}));
}

// An opaque gray image one pixel high, so that only the horizontal weights decide the result.
RgbaImage row_of(std::initializer_list<std::uint8_t> grays) {
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(grays.size());
  image.height = 1;
  std::vector<std::uint8_t> bytes;
  for (std::uint8_t g : grays) bytes.insert(bytes.end(), {g, g, g, 255});
  image.pixels = PixelBuffer(bytes);
  return image;
}

TEST(AreaDownscale, AveragesCoveredAreasWithFractionalEdges) {
  // 3 -> 2: the middle pixel is split half and half between the two targets.
  RgbaImage out = area_downscale(row_of({0, 90, 180}), {2, 1});
  EXPECT_EQ(pixel_at(out, 0, 0)[0], 30);   // (0 + 45) / 1.5
  EXPECT_EQ(pixel_at(out, 1, 0)[0], 150);  // (45 + 180) / 1.5

  // 4 -> 1 and 2 x 2 -> 1 x 1: plain means.
  EXPECT_EQ(pixel_at(area_downscale(row_of({0, 100, 200, 100}), {1, 1}), 0, 0)[0], 100);
  RgbaImage square = testing::quadrant_image(2, 2);  // red, green, blue, white
  // Each colour channel is 255 in two of the four pixels, so its mean is 510 / 4 = 127.5, rounded
  // up to 128.
  EXPECT_EQ(pixel_at(area_downscale(square, {1, 1}), 0, 0), (std::array<std::uint8_t, 4>{128, 128, 128, 255}));
}

TEST(AreaDownscale, AlphaIsAveragedLikeAnyChannel) {
  RgbaImage image = row_of({200, 200});
  // Byte 3 is the alpha of the left pixel. The colour must stay 200, as it is not weighted by
  // alpha, while alpha becomes 255 / 2 = 127.5, rounded to 128.
  image.pixels[3] = 0;
  EXPECT_EQ(pixel_at(area_downscale(image, {1, 1}), 0, 0), (std::array<std::uint8_t, 4>{200, 200, 200, 128}));
}

TEST(AreaDownscale, KeepsUniformColourAndQuadrantLayout) {
  // Neither 997 / 123 nor 601 / 77 is whole, so areas cut pixels in both directions. If the
  // weights of an area did not add up to its size, the uniform colour would drift.
  const RgbaImage solid = testing::solid_image(997, 601, {12, 34, 56, 78});
  const RgbaImage small = area_downscale(solid, {123, 77});
  ASSERT_EQ(small.size(), (ImageSize{123, 77}));
  // ASSERT stops at the first wrong pixel instead of reporting thousands of them.
  for (std::size_t i = 0; i < small.pixels.size(); i += 4) {
    ASSERT_EQ(small.pixels[i], 12);
    ASSERT_EQ(small.pixels[i + 3], 78);
  }
  // Both sides shrink by exactly 10, so each target pixel covers a whole 10 x 10 block and the
  // corners keep their pure colours.
  const RgbaImage quadrants = area_downscale(testing::quadrant_image(400, 300), {40, 30});
  EXPECT_EQ(pixel_at(quadrants, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel_at(quadrants, 39, 0), (std::array<std::uint8_t, 4>{0, 255, 0, 255}));
  EXPECT_EQ(pixel_at(quadrants, 0, 29), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_EQ(pixel_at(quadrants, 39, 29), (std::array<std::uint8_t, 4>{255, 255, 255, 255}));
}

TEST(AreaDownscale, ExtremeRatios) {
  const RgbaImage tall = testing::gradient_image(2, 5000);
  // A single target pixel takes in all 10,000 source pixels; only the size of the result is
  // checked.
  const RgbaImage one = area_downscale(tall, {1, 1});
  EXPECT_EQ(one.size(), (ImageSize{1, 1}));
  // With equal sizes each area is exactly one source pixel, so the bytes must come back unchanged.
  const RgbaImage same = area_downscale(tall, {2, 5000});
  EXPECT_EQ(same.pixels, tall.pixels);
}

}  // namespace
}  // namespace zarim
