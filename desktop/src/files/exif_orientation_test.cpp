/*
 * Feeds orientation_from_exif valid blocks for the values 1 to 8, then damaged, cut and foreign
 * ones. The damaged blocks start from a valid one with value 6, so an expected kNone comes from
 * the damage. Offsets are written as sums: 6 bytes of Exif header, 8 of TIFF header, 2 of entry
 * count, then the entry.
 */
#include "desktop/src/files/exif_orientation.h"

#include <gtest/gtest.h>

#include "desktop/src/files/testing/image_fixtures.h"

namespace zarim {
namespace {

using testing::Bytes;
using testing::exif_orientation_block;

TEST(OrientationFromExif, ReadsEveryValueInBothByteOrdersAndForms) {
  for (std::uint16_t value = 1; value <= 8; ++value) {
    for (bool big_endian : {false, true}) {
      for (bool bare : {false, true}) {
        EXPECT_EQ(orientation_from_exif(exif_orientation_block(value, big_endian, bare)),
                  static_cast<Orientation>(value))
            << value << " " << big_endian << " " << bare;
      }
    }
  }
}

TEST(OrientationFromExif, MalformedBlocksMeanNoTransformation) {
  Bytes wrong_type = exif_orientation_block(6);
  // Offset 18 lies past the two headers, the entry count and the two-byte tag, at the entry's
  // type.
  wrong_type[6 + 8 + 2 + 2] = 4;  // LONG instead of SHORT
  Bytes ifd_past_end = exif_orientation_block(6);
  ifd_past_end[6 + 4] = 0xF0;     // IFD0 offset far beyond the block
  Bytes huge_count = exif_orientation_block(6);
  huge_count[6 + 8] = 0xFF;       // 65535 entries announced, one present
  huge_count[6 + 9] = 0xFF;
  Bytes bad_magic = exif_orientation_block(6);
  // The Exif header is intact, so the function's own check of bare blocks is skipped and libexif
  // has to reject the mark.
  bad_magic[6 + 2] = 0x2B;
  Bytes self_loop = exif_orientation_block(6);
  // The last four bytes hold the offset of the next IFD; 8, counted from the TIFF header, is where
  // IFD0 begins.
  self_loop[self_loop.size() - 4] = 8;  // next IFD points back at IFD0
  const Bytes header_only{'E', 'x', 'i', 'f', 0, 0};
  Bytes cut = exif_orientation_block(6);
  // 20 = 6 + 8 + 2 + 4: the block ends after the entry's tag and type, before its count and value.
  cut.resize(20);
  const struct {
    const char* name;
    Bytes block;
    Orientation expected;
  } cases[] = {
      {"empty", {}, Orientation::kNone},
      {"value 0", exif_orientation_block(0), Orientation::kNone},
      {"value 9", exif_orientation_block(9), Orientation::kNone},
      {"wrong type", wrong_type, Orientation::kNone},
      {"ifd past end", ifd_past_end, Orientation::kNone},
      {"huge entry count", huge_count, Orientation::kRotate90},  // the entries present are read
      {"bad TIFF magic", bad_magic, Orientation::kNone},
      {"header only", header_only, Orientation::kNone},
      {"cut inside the entry", cut, Orientation::kNone},
      {"not EXIF at all", Bytes{'h', 'e', 'l', 'l', 'o'}, Orientation::kNone},
      {"IFD chain loops", self_loop, Orientation::kRotate90},
  };
  for (const auto& c : cases) EXPECT_EQ(orientation_from_exif(c.block), c.expected) << c.name;
}

}  // namespace
}  // namespace zarim
