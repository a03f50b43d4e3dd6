// The byte-level half of unicode.h: no Unicode tables, so what links only
// this (the sandbox launcher) does not load ICU.
#include "desktop/src/lib/unicode.h"

#include <unicode/utf8.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdint>

namespace zarim {

namespace {

// Bytes at or above 0x80 in a 16-byte block, as a bit mask; also, in
// `zeros`, the zero bytes.
#if defined(__SSE2__)
inline unsigned high_bytes(const std::uint8_t* p, unsigned& zeros) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
  return static_cast<unsigned>(_mm_movemask_epi8(v));
}
#else
inline unsigned high_bytes(const std::uint8_t* p, unsigned& zeros) {
  unsigned high = 0;
  zeros = 0;
  for (unsigned k = 0; k < 16; ++k) {
    high |= static_cast<unsigned>(p[k] >> 7) << k;
    zeros |= static_cast<unsigned>(p[k] == 0) << k;
  }
  return high;
}
#endif

}  // namespace

Utf8Check check_utf8_text(std::string_view bytes, std::size_t zero_probe) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  const auto n = static_cast<int64_t>(bytes.size());
  const auto probe = static_cast<int64_t>(std::min(zero_probe, bytes.size()));
  Utf8Check result;
  bool ascii = true;
  int64_t i = 0;
  while (i < n) {
    // Sixteen bytes at a time while they are ASCII; zero bytes are looked
    // for only inside the probe.
    while (i + 16 <= n) {
      unsigned zeros = 0;
      const unsigned high = high_bytes(s + i, zeros);
      if (i < probe && zeros != 0 && i + __builtin_ctz(zeros) < probe) return result;
      if (high != 0) {
        i += __builtin_ctz(high);
        break;
      }
      i += 16;
    }
    if (i >= n) break;
    if (s[i] < 0x80) {
      if (s[i] == 0 && i < probe) return result;
      ++i;
      continue;
    }
    ascii = false;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) return result;
  }
  result.text = true;
  result.ascii = ascii;
  return result;
}

bool is_valid_utf8(std::string_view text) { return check_utf8_text(text, 0).text; }

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  UChar32 c;
  // Offsets of one character fit int32 comfortably once rebased at pos.
  int32_t i = 0;
  int32_t len = static_cast<int32_t>(std::min<size_t>(text.size() - pos, 4));
  U8_NEXT(s + pos, i, len, c);
  pos += static_cast<size_t>(i);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view utf8_prefix_at_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string_view utf8_prefix_scalars(std::string_view text, std::size_t max_scalars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == max_scalars) return text.substr(0, i);
      ++count;
    }
  }
  return text;
}

}  // namespace zarim
