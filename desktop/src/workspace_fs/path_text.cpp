/*
 * Turns file-name bytes into valid UTF-8 text and lowercased comparison keys, and tests whether
 * one path contains another. The text functions all go through utf8_lossy, so equal bytes are
 * repaired alike.
 */
#include "desktop/src/workspace_fs/path_text.h"

#include <unicode/ustring.h>

#include <vector>

#include "desktop/src/lib/unicode.h"

namespace zarim {

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  // ICU substitutes one U+FFFD per maximal invalid subpart; the round trip
  // through UTF-16 leaves every valid sequence as it was.
  UErrorCode status = U_ZERO_ERROR;
  int32_t u16_length = 0;
  // Measuring pass: with no buffer ICU reports the length but also sets an overflow status, which
  // must be reset or the next call would do nothing.
  u_strFromUTF8WithSub(nullptr, 0, &u16_length, bytes.data(), static_cast<int32_t>(bytes.size()),
                       0xFFFD, nullptr, &status);
  std::vector<UChar> u16(static_cast<size_t>(u16_length) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(u16.data(), u16_length + 1, nullptr, bytes.data(),
                       static_cast<int32_t>(bytes.size()), 0xFFFD, nullptr, &status);
  status = U_ZERO_ERROR;
  int32_t u8_length = 0;
  u_strToUTF8(nullptr, 0, &u8_length, u16.data(), u16_length, &status);
  std::string out(static_cast<size_t>(u8_length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), u8_length, nullptr, u16.data(), u16_length, &status);
  return out;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

std::string case_folded_name(std::string_view bytes) {
  return unicode_lowercase(utf8_lossy(bytes));
}

bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Comparing components, not characters, puts "/a/b" within "/a" but keeps "/ab" out.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace zarim
