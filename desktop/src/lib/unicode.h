#pragma once
// Unicode helpers on ICU: full lowercase mapping, White_Space, scalar counts
// and UTF-8 validation.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zarim {

bool is_valid_utf8(std::string_view text);

// One pass over bytes that must be text: valid UTF-8, and no zero byte among
// the first `zero_probe` bytes. `ascii` tells whether every byte was below
// 0x80 (meaningful only for text).
struct Utf8Check {
  bool text = false;
  bool ascii = false;
};
Utf8Check check_utf8_text(std::string_view bytes, std::size_t zero_probe);

// Full (not simple) lowercase mapping, locale-independent. Input must be
// valid UTF-8; invalid sequences map to U+FFFD.
std::string unicode_lowercase(std::string_view text);

// Whether a code point has the White_Space property.
bool is_unicode_white_space(char32_t cp);

// Trims White_Space code points from both ends of valid UTF-8 text.
std::string_view trim_unicode_white_space(std::string_view text);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t scalar_count(std::string_view text);

// The longest prefix of valid UTF-8 text that is at most `max_bytes` long and
// ends on a character boundary.
std::string_view utf8_prefix_at_boundary(std::string_view text, std::size_t max_bytes);

// The first `max_scalars` scalar values of valid UTF-8 text.
std::string_view utf8_prefix_scalars(std::string_view text, std::size_t max_scalars);

// A C0 or C1 control character (U+0000–U+001F, U+007F–U+009F).
constexpr bool is_c0_or_c1_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t cp);

// Decodes one code point at `pos` of valid UTF-8, advancing `pos`.
char32_t utf8_next(std::string_view text, std::size_t& pos);

}  // namespace zarim
