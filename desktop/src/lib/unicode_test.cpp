#include "desktop/src/lib/unicode.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(UnicodeLowercase, FullMapping) {
  const std::pair<const char*, const char*> rows[] = {
      {"ABC", "abc"},
      {"Ab_Z-09@[`{~.GitIgnore", "ab_z-09@[`{~.gitignore"},  // only letters change
      {"README\xC3\x89", "readme\xC3\xA9"},                  // ASCII beside a capital É
      {"\xC4\xB0", "i\xCC\x87"},                   // İ -> i + combining dot: full, not simple
      {"ПРИВЕТ", "привет"},
      {"ΟΔΟΣ", "οδος"},                            // final sigma in context
      {"", ""},
  };
  for (auto [in, out] : rows) EXPECT_EQ(unicode_lowercase(in), out) << in;
}

TEST(Utf8, ValidityAndCounts) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("Привет, мир 🌍"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));        // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));    // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));        // truncated
  EXPECT_EQ(scalar_count("Привет 🌍"), 8u);
}

TEST(Utf8, PrefixesStopOnBoundaries) {
  std::string s = "aé🌍";  // 1 + 2 + 4 bytes
  EXPECT_EQ(utf8_prefix_at_boundary(s, 2), "a");
  EXPECT_EQ(utf8_prefix_at_boundary(s, 3), "aé");
  EXPECT_EQ(utf8_prefix_at_boundary(s, 6), "aé");
  EXPECT_EQ(utf8_prefix_at_boundary(s, 7), s);
  EXPECT_EQ(utf8_prefix_scalars(s, 2), "aé");
}

TEST(WhiteSpace, PropertyAndTrim) {
  EXPECT_TRUE(is_unicode_white_space(U'\u00A0'));
  EXPECT_TRUE(is_unicode_white_space(U'\u3000'));
  EXPECT_FALSE(is_unicode_white_space(U'\u200B'));  // zero width space is not White_Space
  EXPECT_EQ(trim_unicode_white_space("\u3000 ab c\u00A0\n"), "ab c");
  EXPECT_EQ(trim_unicode_white_space(" \t "), "");
}

}  // namespace
}  // namespace zarim

namespace zarim {
namespace {

TEST(AppendUtf8, EncodesEveryLength) {
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F30D'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\u00E9\u20AC\U0001F30D");
}

}  // namespace
}  // namespace zarim

namespace zarim {
namespace {

TEST(Utf8, InvalidByteIsFoundAtEveryOffsetOfTheWordLoop) {
  for (size_t pos = 0; pos < 20; ++pos) {
    std::string text(20, 'a');
    text[pos] = '\xff';
    EXPECT_FALSE(is_valid_utf8(text)) << pos;
    text[pos] = 'b';
    text.replace(pos, 1, "\xC3\xA9");  // é straddling a word boundary is fine
    EXPECT_TRUE(is_valid_utf8(text)) << pos;
  }
}

}  // namespace
}  // namespace zarim

namespace zarim {
namespace {

// The zero-byte probe and the validation share one pass over 16-byte blocks:
// a zero byte or a bad sequence is found wherever it falls in a block, and
// the probe's bound holds to the byte.
TEST(Utf8TextCheck, ZeroProbeAndValidityAtEveryOffset) {
  for (std::size_t pos = 0; pos < 40; ++pos) {
    std::string text(40, 'a');
    text[pos] = '\0';
    EXPECT_FALSE(check_utf8_text(text, pos + 1).text) << pos;
    const Utf8Check past = check_utf8_text(text, pos);
    EXPECT_TRUE(past.text) << pos;
    EXPECT_TRUE(past.ascii) << pos;
    text[pos] = 'a';
    text.replace(pos, 1, "\xD0\x96");  // Ж, across any block boundary
    const Utf8Check wide = check_utf8_text(text, 64);
    EXPECT_TRUE(wide.text) << pos;
    EXPECT_FALSE(wide.ascii) << pos;
    text.replace(pos, 2, "\xD0\x00", 2);  // a zero byte ending a sequence
    EXPECT_FALSE(check_utf8_text(text, 0).text) << pos;
    text.replace(pos, 2, "a\x80");  // a lone continuation byte after ASCII
    EXPECT_FALSE(check_utf8_text(text, 0).text) << pos;
  }
  // A zero byte right after a non-ASCII character, still inside the probe.
  EXPECT_FALSE(check_utf8_text(std::string("\xC3\xA9\0abc", 6), 8192).text);
  EXPECT_TRUE(check_utf8_text(std::string("\xC3\xA9\0abc", 6), 2).text);
  EXPECT_TRUE(check_utf8_text("", 8192).text);
}

}  // namespace
}  // namespace zarim
