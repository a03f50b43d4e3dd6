/*
 * Builds the display form of a value in one pass over its characters, escaping as it goes, and
 * appends a digest if input is left over at the limit.
 */
#include "desktop/src/security/dialog_field.h"

#include <cstdio>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/unicode.h"

namespace zarim {

std::string render_dialog_field(std::string_view value) {
  std::string out;
  // Caps the first allocation for a huge value; the string still grows if escapes need more.
  out.reserve(value.size() < 1024 ? value.size() : 1024);
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < value.size() && count < kDialogFieldMaxChars) {
    char32_t c = utf8_next(value, pos);
    switch (c) {
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      default:
        if (is_c0_or_c1_control(c)) {
          char escaped[16];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out += escaped;
        } else {
          append_utf8(out, c);
        }
    }
    ++count;
  }
  // Leftover bytes, not the count, decide the mark: a value of exactly 512 characters is consumed
  // whole and stays unmarked.
  if (pos < value.size()) {
    out += "\u2026 [truncated; field SHA-256 ";
    out += sha256_hex(value);
    out += "]";
  }
  return out;
}

}  // namespace zarim
