/*
 * Lowercases and trims UTF-8 text with ICU's tables, using the byte-level checker and decoder
 * declared in the same header. Lowercasing is a plain byte loop for ASCII input; other text goes
 * through UTF-16, with a measuring call before each filling call. Trimming moves inward from both
 * ends by whole code points and returns a view into the caller's bytes.
 */
#include "desktop/src/lib/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <vector>

namespace zarim {

std::string unicode_lowercase(std::string_view text) {
  if (text.empty()) return {};
  // ASCII lowers to ASCII, letter by letter, in the root locale: no trip
  // through UTF-16 for the common case (file names, most queries).
  if (check_utf8_text(text, 0).ascii) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // UTF-8 -> UTF-16
  int32_t u16len = 0;
  u_strFromUTF8WithSub(nullptr, 0, &u16len, text.data(), static_cast<int32_t>(text.size()), 0xFFFD,
                       nullptr, &status);
  // Measuring with no buffer leaves an overflow error in status, and ICU calls do nothing when
  // handed a failed status.
  status = U_ZERO_ERROR;
  std::vector<UChar> u16(static_cast<size_t>(u16len) + 1);
  u_strFromUTF8WithSub(u16.data(), u16len + 1, nullptr, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  // Full lowercase in the root locale.
  status = U_ZERO_ERROR;
  // Measured anew, since lowering can change the length: U+0130 is one UTF-16 unit and becomes
  // two.
  int32_t lowlen = u_strToLower(nullptr, 0, u16.data(), u16len, "", &status);
  status = U_ZERO_ERROR;
  std::vector<UChar> low(static_cast<size_t>(lowlen) + 1);
  u_strToLower(low.data(), lowlen + 1, u16.data(), u16len, "", &status);
  // UTF-16 -> UTF-8
  status = U_ZERO_ERROR;
  int32_t u8len = 0;
  u_strToUTF8(nullptr, 0, &u8len, low.data(), lowlen, &status);
  status = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(u8len), '\0');
  u_strToUTF8(out.data(), u8len, nullptr, low.data(), lowlen, &status);
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_WHITE_SPACE);
}

std::string_view trim_unicode_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t p = begin;
    char32_t c = utf8_next(text, p);
    if (!is_unicode_white_space(c)) break;
    begin = p;
  }
  size_t end = text.size();
  while (end > begin) {
    // Back up from the last byte to its lead byte: U+3000 is E3 80 80, so start moves back two
    // more bytes before decoding.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t p = start;
    char32_t c = utf8_next(text, p);
    if (!is_unicode_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace zarim
