#include "desktop/src/files/source_text.h"

#include <unicode/ustring.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "desktop/src/lib/unicode.h"

namespace zarim {
namespace {

// UTF-16 code units after the mark, converted strictly: an unpaired
// surrogate makes ICU fail with U_INVALID_CHAR_FOUND.
std::optional<std::string> utf16_to_utf8(std::string_view units_bytes, bool little_endian) {
  if (units_bytes.size() % 2 != 0) return std::nullopt;
  const std::size_t count = units_bytes.size() / 2;
  if (count == 0) return std::string();
  if (count > static_cast<std::size_t>(INT32_MAX / 3)) return std::nullopt;  // ICU lengths are int32
  std::vector<UChar> units(count);
  const auto* p = reinterpret_cast<const unsigned char*>(units_bytes.data());
  for (std::size_t i = 0; i < count; ++i) {
    const unsigned lo = little_endian ? p[2 * i] : p[2 * i + 1];
    const unsigned hi = little_endian ? p[2 * i + 1] : p[2 * i];
    units[i] = static_cast<UChar>(hi << 8 | lo);
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t needed = 0;
  u_strToUTF8(nullptr, 0, &needed, units.data(), static_cast<int32_t>(count), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), needed, nullptr, units.data(), static_cast<int32_t>(count), &status);
  // A full buffer without room for the terminator is reported as a warning.
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::optional<SourceTextView> decode_source_text_view(std::string_view bytes,
                                                      std::string& scratch) {
  if (starts_with_bytes(bytes, "\xFF\xFE") || starts_with_bytes(bytes, "\xFE\xFF")) {
    const bool little_endian = bytes[0] == '\xFF';
    auto text = utf16_to_utf8(bytes.substr(2), little_endian);
    if (!text) return std::nullopt;
    scratch = std::move(*text);
    return SourceTextView{scratch, little_endian ? "utf-16le" : "utf-16be"};
  }
  // The byte-order mark holds no zero byte: the probe over the rest is the
  // probe over the bytes, done in the same pass as the validation.
  std::string_view body = bytes;
  std::size_t probe = kBinaryProbeWindowBytes;
  if (starts_with_bytes(body, "\xEF\xBB\xBF")) {
    body.remove_prefix(3);
    probe -= 3;
  }
  const Utf8Check check = check_utf8_text(body, probe);
  if (!check.text) return std::nullopt;
  return SourceTextView{body, "utf-8", check.ascii};
}

std::optional<DecodedSourceText> decode_source_text(std::string_view bytes) {
  std::string scratch;
  auto view = decode_source_text_view(bytes, scratch);
  if (!view) return std::nullopt;
  return DecodedSourceText{std::string(view->text), std::string(view->encoding)};
}

TruncatedText truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return {text, false};
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return {text.substr(0, cut), true};
}

}  // namespace zarim
