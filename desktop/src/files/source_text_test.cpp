/*
 * Checks decoding and truncation of source text against tables of literal bytes. Each row is
 * passed straight to the function under test, and the row's name or input is printed on a
 * mismatch, so a failure points at one row. Rows with embedded zero bytes use the s literal
 * suffix, because a plain literal would end at the first zero when it becomes a std::string.
 */
#include "desktop/src/files/source_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim {
namespace {

using namespace std::string_literals;

// An empty expected means the bytes must be refused, which differs from an accepted file whose
// text is empty.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::optional<DecodedSourceText> expected;
};

TEST(DecodeSourceText, ByteOrderMarksAndRefusals) {
  // Fills the probe window up to its last byte. A zero appended directly lands at index 8191 and
  // is refused; with a b in between it lands at 8192, the first index not probed, and is kept as
  // text.
  const std::string ascii_8191(8191, 'a');
  const DecodeCase cases[] = {
      {"empty", "", DecodedSourceText{"", "utf-8"}},
      {"plain utf-8", "h\xC3\xA9llo", DecodedSourceText{"h\xC3\xA9llo", "utf-8"}},
      {"utf-8 mark dropped", "\xEF\xBB\xBFhi", DecodedSourceText{"hi", "utf-8"}},
      {"only a utf-8 mark", "\xEF\xBB\xBF", DecodedSourceText{"", "utf-8"}},
      // Only the leading mark is dropped; a second one is content (U+FEFF).
      {"doubled utf-8 mark", "\xEF\xBB\xBF\xEF\xBB\xBF", DecodedSourceText{"\xEF\xBB\xBF", "utf-8"}},
      {"utf-16le mark only", "\xFF\xFE", DecodedSourceText{"", "utf-16le"}},
      {"utf-16le", "\xFF\xFEh\0\xE9\0"s, DecodedSourceText{"h\xC3\xA9", "utf-16le"}},
      {"utf-16be", "\xFE\xFF\0h\0\xE9"s, DecodedSourceText{"h\xC3\xA9", "utf-16be"}},
      {"utf-16le surrogate pair", "\xFF\xFE\x3D\xD8\x00\xDE"s, DecodedSourceText{"\xF0\x9F\x98\x80", "utf-16le"}},
      {"utf-16 keeps zero units", "\xFF\xFE\0\0"s, DecodedSourceText{"\0"s, "utf-16le"}},
      {"utf-16le odd length", "\xFF\xFEh\0x"s, std::nullopt},
      {"utf-16le mark and one byte", "\xFF\xFE\x41", std::nullopt},
      {"utf-16le lone high surrogate", "\xFF\xFE\x3D\xD8h\0"s, std::nullopt},
      {"utf-16be lone low surrogate", "\xFE\xFF\xDE\x00"s, std::nullopt},
      {"utf-16le surrogate at end", "\xFF\xFE\x3D\xD8", std::nullopt},
      {"zero at 0", "\0abc"s, std::nullopt},
      {"zero at 8191", ascii_8191 + "\0"s, std::nullopt},
      {"zero at 8192", ascii_8191 + "b\0"s, DecodedSourceText{ascii_8191 + "b\0"s, "utf-8"}},
      {"invalid utf-8", "ab\xC3(", std::nullopt},
      {"encoded surrogate", "\xED\xA0\x80", std::nullopt},
      {"overlong", "\xC0\xAF", std::nullopt},
      {"truncated sequence", "ab\xE2\x82", std::nullopt},
      {"single FF", "\xFF", std::nullopt},
      {"FE FF reversed in utf-8 position", "\xFE", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_source_text(c.bytes), c.expected) << c.name;
  }
}

TEST(DecodeSourceText, ProbeWindowOnlyCoversUtf8) {
  // A zero byte past the window is fine for UTF-8 but invalid UTF-8 still refuses.
  std::string bytes(kBinaryProbeWindowBytes, 'x');
  // The zero lands at index 8192 and the FF at 8193, so only the UTF-8 validation can refuse these
  // bytes.
  bytes += "\0\xFF"s;
  EXPECT_FALSE(decode_source_text(bytes));
}

struct TruncateCase {
  std::string text;
  std::size_t limit;
  std::string expected;
  bool truncated;
};

TEST(TruncateUtf8, CutsAtCharacterBoundaries) {
  // For the three-byte character after a with limit 3, the cut starts at index 3 on AC, steps back
  // over 82 and stops at the lead byte E2 at index 1, which leaves just a. A limit equal to the
  // size returns early and is not a truncation.
  const TruncateCase cases[] = {
      {"", 1, "", false},
      {"abc", 3, "abc", false},
      {"abc", 2, "ab", true},
      {"\xC3\xA9", 1, "", true},
      {"\xC3\xA9", 2, "\xC3\xA9", false},
      {"a\xE2\x82\xAC", 3, "a", true},
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC", false},
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80", true},
      {"\xF0\x9F\x98\x80z", 3, "", true},
      {"abc", 0, "", true},
  };
  for (const auto& c : cases) {
    // The result views c.text, so the case must stay alive while it is compared.
    const TruncatedText got = truncate_utf8(c.text, c.limit);
    EXPECT_EQ(got.text, c.expected) << c.text << " / " << c.limit;
    EXPECT_EQ(got.truncated, c.truncated) << c.text << " / " << c.limit;
  }
}

}  // namespace
}  // namespace zarim
