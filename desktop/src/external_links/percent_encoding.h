#pragma once
// Percent-encoding and the application/x-www-form-urlencoded format as the
// WHATWG URL Standard defines them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/lib/unicode.h"

namespace zarim::url {

// The standard's percent-encode sets, each a superset of the one before it
// (the query sets and the fragment set excepted).
enum class PercentEncodeSet {
  kC0Control,
  kFragment,
  kQuery,
  kSpecialQuery,
  kPath,
  kUserinfo,
  kComponent,
  kFormUrlencoded,
};

bool in_percent_encode_set(char32_t cp, PercentEncodeSet set);

// The standard's ASCII digit: U+0030 to U+0039.
inline bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// Appends `cp` as UTF-8, every byte percent-encoded when `cp` is in `set`.
void append_percent_encoded(std::string& out, char32_t cp, PercentEncodeSet set);

// UTF-8 percent-encodes valid UTF-8 text; `space_as_plus` writes U+0020 as "+".
std::string percent_encode(std::string_view utf8, PercentEncodeSet set, bool space_as_plus = false);

// Percent-decodes to bytes; a "%" not followed by two hex digits stays as is.
std::string percent_decode(std::string_view input);

// UTF-8 decode without BOM: every maximal ill-formed subsequence becomes U+FFFD.
std::string utf8_decode_lossy(std::string_view bytes);

// The application/x-www-form-urlencoded parser: name-value pairs in order,
// duplicates kept.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// The application/x-www-form-urlencoded serializer.
std::string serialize_form_urlencoded(const std::vector<std::pair<std::string, std::string>>& pairs);

// Decodes valid UTF-8 into code points; false on invalid input.
bool decode_utf8(std::string_view text, std::u32string& out);
using ::zarim::append_utf8;

}  // namespace zarim::url
