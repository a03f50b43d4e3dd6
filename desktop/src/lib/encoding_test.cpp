/*
 * Tests the three encodings in both directions with fixed vectors, then feeds the decoders
 * malformed text that must give nullopt.
 */
#include "desktop/src/lib/encoding.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Hex, RoundTripAndRefusals) {
  Bytes b{0x00, 0x0f, 0xab, 0xff};
  EXPECT_EQ(hex_encode(b), "000fabff");
  EXPECT_EQ(hex_decode("000FABff"), b);
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<const char*, const char*> rows[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (auto [plain, encoded] : rows) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain));
  }
}

TEST(Base64, RefusesMalformed) {
  // In order, these break the length rule, put padding too early in a group, put it before the
  // last group, add a newline, leave nonzero spare bits (twice), and use a character outside the
  // alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v\n", "Zh==", "Zm9=", "Zm!v"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(Z85, ReferenceVectorAndLengths) {
  Bytes hello{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");
  EXPECT_EQ(z85_decode("HelloWorld"), hello);
  EXPECT_FALSE(z85_encode(Bytes{1, 2, 3}));
  EXPECT_FALSE(z85_decode("Hello1"));
  EXPECT_FALSE(z85_decode("%%%%%"));  // above 2^32
  // All-ones groups are the largest 32-bit values, and each must still fit five digits: 16 / 4 * 5
  // = 20.
  Bytes key(16, 0xff);
  auto text = z85_encode(key);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 20u);
}

}  // namespace
}  // namespace zarim
