/*
 * Pins down which characters are escaped, and where and how an overlong value is cut.
 */
#include "desktop/src/security/dialog_field.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/crypto.h"

namespace zarim {
namespace {

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(RenderDialogField, EscapesControlCharactersOnly) {
  // The zero byte is given with an explicit length so that it is not taken for the end of the
  // literal.
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"a\tb\nc", "a\\tb\\nc"},
      {"x\ry", "x\\ry"},
      {std::string("\0", 1) + "\x1b\x7f\u0085\u009f", "\\u{0}\\u{1b}\\u{7f}\\u{85}\\u{9f}"},
      {"\x01\x1f", "\\u{1}\\u{1f}"},
      // Not control characters in this sense.
      {"\u00a0\u2028\u200f\u202e😀", "\u00a0\u2028\u200f\u202e😀"},
      {"C:\\path \"quoted\" 'single'", "C:\\path \"quoted\" 'single'"},
      {"/tmp/\xff", "/tmp/\uFFFD"},
  };
  for (const auto& [value, expected] : rows) EXPECT_EQ(render_dialog_field(value), expected) << value;
}

TEST(RenderDialogField, CutsAfter512CharactersWithTheWholeValuesDigest) {
  std::string exact = repeat("\u00e9", 512);
  EXPECT_EQ(render_dialog_field(exact), exact);

  std::string longer = repeat("\u00e9", 513);
  // Each character takes two bytes, so 512 of them already fill 1024 bytes; the uncut result above
  // shows that the limit counts characters.
  ASSERT_EQ(longer.size(), 1026u);
  EXPECT_EQ(render_dialog_field(longer),
            exact + "\u2026 [truncated; field SHA-256 " + sha256_hex(longer) + "]");

  // An escape counts as one character of the 512.
  std::string tabs = repeat("\t", 600);
  // The output holds 1024 characters before the mark, and the digest covers the 600 raw tabs, not
  // their escaped form.
  EXPECT_EQ(render_dialog_field(tabs),
            repeat("\\t", 512) + "\u2026 [truncated; field SHA-256 " + sha256_hex(tabs) + "]");
}

}  // namespace
}  // namespace zarim
