#include "desktop/src/search/substring_finder.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zarim {
namespace {

// How common a byte is in source text and prose (higher: more common), so
// that candidates come from the needle's rarest bytes.
constexpr std::array<std::uint8_t, 256> make_byte_rank() {
  std::array<std::uint8_t, 256> rank{};
  for (int b = 0; b < 256; ++b) rank[b] = b < 0x20 ? 5 : b < 0x80 ? 90 : b < 0xC0 ? 70 : 40;
  // Lowercase letters by frequency in English and identifiers.
  const char* letters = "etaoinsrhldcumfpgwybvkxjqz";
  for (int i = 0; letters[i] != 0; ++i) rank[static_cast<unsigned char>(letters[i])] = 250 - i * 3;
  const char* upper = "ETAOINSRHLDCUMFPGWYBVKXJQZ";
  for (int i = 0; upper[i] != 0; ++i) rank[static_cast<unsigned char>(upper[i])] = 150 - i * 2;
  rank[' '] = 255;
  rank['\n'] = 200;
  rank['\t'] = 160;
  const char* punctuation = "_().,;=\"'-/*:0123456789>{}";
  for (int i = 0; punctuation[i] != 0; ++i)
    rank[static_cast<unsigned char>(punctuation[i])] = 180 - i * 2;
  return rank;
}

constexpr std::array<std::uint8_t, 256> kByteRank = make_byte_rank();

inline unsigned char fold_ascii(unsigned char c) {
  return static_cast<unsigned char>(c + ((static_cast<unsigned char>(c - 'A') < 26) << 5));
}

bool equal_ascii_folded(const char* text, const std::string& needle) {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (fold_ascii(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(needle[i])) {
      return false;
    }
  }
  return true;
}

#if defined(__SSE2__)
// A lowercase ASCII letter matches its capital too: the 0x20 bit is set
// before comparing (a candidate filter only; others compare exactly).
struct FoldedByte {
  __m128i value;
  __m128i set_bits;
  explicit FoldedByte(char c) {
    const bool letter = c >= 'a' && c <= 'z';
    value = _mm_set1_epi8(c);
    set_bits = _mm_set1_epi8(letter ? 0x20 : 0);
  }
  __m128i matches(__m128i block) const {
    return _mm_cmpeq_epi8(_mm_or_si128(block, set_bits), value);
  }
};
#endif

}  // namespace

SubstringFinder::SubstringFinder(std::string needle) : needle_(std::move(needle)) {
  if (needle_.size() < 2) return;
  auto rank = [&](std::size_t i) { return kByteRank[static_cast<unsigned char>(needle_[i])]; };
  std::size_t rarest = 0;
  for (std::size_t i = 1; i < needle_.size(); ++i) {
    if (rank(i) < rank(rarest)) rarest = i;
  }
  // The second one at another offset, preferring another byte value.
  std::size_t second = rarest == 0 ? 1 : 0;
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i == rarest) continue;
    const bool same_i = needle_[i] == needle_[rarest];
    const bool same_second = needle_[second] == needle_[rarest];
    if ((same_second && !same_i) || (same_i == same_second && rank(i) < rank(second))) second = i;
  }
  first_index_ = rarest < second ? rarest : second;
  second_index_ = rarest < second ? second : rarest;
}

std::size_t SubstringFinder::find(std::string_view haystack, std::size_t from) const {
  const std::size_t n = needle_.size();
  if (from > haystack.size()) return npos;
  if (n == 0) return from;
  if (haystack.size() - from < n) return npos;
  const char* base = haystack.data();
  if (n == 1) {
    const void* hit = std::memchr(base + from, needle_[0], haystack.size() - from);
    return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
  }
  const std::size_t last_start = haystack.size() - n;  // inclusive
  std::size_t pos = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle_[first_index_]);
  const __m128i second = _mm_set1_epi8(needle_[second_index_]);
  // Each block tests the starts pos .. pos + 15; its loads end at
  // pos + second_index_ + 16, inside the haystack while pos + 15 <= last_start.
  while (pos + 15 <= last_start) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + first_index_));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + second_index_));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second))));
    while (mask != 0) {
      const std::size_t candidate = pos + static_cast<std::size_t>(__builtin_ctz(mask));
      if (std::memcmp(base + candidate, needle_.data(), n) == 0) return candidate;
      mask &= mask - 1;
    }
    pos += 16;
  }
#endif
  if (pos > last_start) return npos;
  const void* hit = ::memmem(base + pos, haystack.size() - pos, needle_.data(), n);
  return hit == nullptr ? npos : static_cast<std::size_t>(static_cast<const char*>(hit) - base);
}

std::size_t SubstringFinder::find_ascii_folded(std::string_view haystack, std::size_t from) const {
  const std::size_t n = needle_.size();
  if (from > haystack.size()) return npos;
  if (n == 0) return from;
  if (haystack.size() - from < n) return npos;
  const char* base = haystack.data();
  const std::size_t last_start = haystack.size() - n;  // inclusive
  std::size_t pos = from;
#if defined(__SSE2__)
  if (n >= 2) {
    const FoldedByte first(needle_[first_index_]);
    const FoldedByte second(needle_[second_index_]);
    while (pos + 15 <= last_start) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + first_index_));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + pos + second_index_));
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(first.matches(a), second.matches(b))));
      while (mask != 0) {
        const std::size_t candidate = pos + static_cast<std::size_t>(__builtin_ctz(mask));
        if (equal_ascii_folded(base + candidate, needle_)) return candidate;
        mask &= mask - 1;
      }
      pos += 16;
    }
  }
#endif
  for (; pos <= last_start; ++pos) {
    if (equal_ascii_folded(base + pos, needle_)) return pos;
  }
  return npos;
}

}  // namespace zarim
