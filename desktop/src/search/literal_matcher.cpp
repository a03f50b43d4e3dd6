#include "desktop/src/search/literal_matcher.h"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstring>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/search_results.h"

namespace zarim {
namespace {

// Walks line by line as positions grow.
struct LineCursor {
  std::string_view text;
  std::size_t start = 0;
  std::uint64_t number = 1;

  // Moves to the line that holds byte `pos`.
  void advance_to(std::size_t pos) {
    for (;;) {
      const void* nl = std::memchr(text.data() + start, '\n', pos - start);
      if (nl == nullptr) return;
      start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      ++number;
    }
  }
  void advance_to_line(std::uint64_t target) {
    while (number < target) {
      const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
      if (nl == nullptr) return;
      start = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
      ++number;
    }
  }
  // The current line without its line feed and the carriage return before it.
  std::string_view line() const {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    if (nl == nullptr) return text.substr(start);
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data());
    if (end > start && text[end - 1] == '\r') --end;
    return text.substr(start, end - start);
  }
};

bool has_ascii_letter(std::string_view text) {
  for (const char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  }
  return false;
}

// The only characters outside ASCII whose full lowercase form holds ASCII
// bytes: U+0130 (to "i" + U+0307) and U+212A KELVIN SIGN (to "k").
bool holds_ascii_lowering_characters(std::string_view text) {
  return ::memmem(text.data(), text.size(), "\xC4\xB0", 2) != nullptr ||
         ::memmem(text.data(), text.size(), "\xE2\x84\xAA", 3) != nullptr;
}

// UTF-8 length of a character's full lowercase form, without context (Final
// Sigma changes a letter but not its length).
std::size_t lowered_length(char32_t c) {
  if (c < 0x80) return 1;
  if (c == 0x130) return 3;
  return static_cast<std::size_t>(U8_LENGTH(u_tolower(static_cast<UChar32>(c))));
}

}  // namespace

bool is_ascii(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  std::uint64_t acc = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, 8);
    acc |= word;
  }
  for (; i < n; ++i) acc |= p[i];
  return (acc & 0x8080808080808080ULL) == 0;
}

void LiteralMatcher::CaseMapCloser::operator()(UCaseMap* map) const { ucasemap_close(map); }

LiteralMatcher::LiteralMatcher(std::string_view query, bool case_sensitive)
    : finder_(case_sensitive ? std::string(query) : unicode_lowercase(query)),
      case_sensitive_(case_sensitive),
      needle_ascii_(is_ascii(finder_.needle())),
      needle_has_line_feed_(finder_.needle().find('\n') != std::string::npos),
      needle_ends_with_cr_(!finder_.needle().empty() && finder_.needle().back() == '\r') {}

LiteralMatcher::~LiteralMatcher() = default;

bool LiteralMatcher::ends_before_line_feed(std::string_view haystack, std::size_t end) const {
  // A needle ending in a carriage return would take the one before a line
  // feed, which belongs to the line ending and not to the line.
  return needle_ends_with_cr_ && end < haystack.size() && haystack[end] == '\n';
}

void LiteralMatcher::search(std::string_view text,
                            const std::function<bool(const LiteralHit&)>& on_hit, bool known_ascii) {
  if (needle_has_line_feed_ || needle().empty()) return;
  // Letters are the only ASCII bytes that lowering changes or produces.
  if (case_sensitive_ || (needle_ascii_ && !has_ascii_letter(needle()))) {
    search_in_place(text, text, on_hit);
    return;
  }
  const bool ascii = known_ascii || is_ascii(text);
  if (ascii && !needle_ascii_) return;  // lowered ASCII holds no other bytes
  if (ascii || (needle_ascii_ && !holds_ascii_lowering_characters(text))) {
    // Every non-ASCII character lowers to non-ASCII bytes, which an ASCII
    // needle cannot match: ASCII lowering gives the same occurrences, and the
    // finder folds capitals as it compares, so positions stay the text's.
    search_in_place(text, text, on_hit, /*fold_ascii=*/true);
    return;
  }
  search_mapped(text, on_hit);
}

bool LiteralMatcher::search_in_place(std::string_view text, std::string_view haystack,
                                     const std::function<bool(const LiteralHit&)>& on_hit,
                                     bool fold_ascii) const {
  LineCursor cursor{text};
  std::size_t pos = 0;
  for (;;) {
    const std::size_t p =
        fold_ascii ? finder_.find_ascii_folded(haystack, pos) : finder_.find(haystack, pos);
    if (p == SubstringFinder::npos) return true;
    pos = p + needle().size();
    if (ends_before_line_feed(haystack, pos)) continue;
    cursor.advance_to(p);
    LiteralHit hit;
    hit.line = cursor.number;
    hit.column = 1 + count_chars(text.substr(cursor.start, p - cursor.start));
    hit.line_text = cursor.line();
    if (!on_hit(hit)) return false;
  }
}

bool LiteralMatcher::lower_full(std::string_view text) {
  if (!case_map_) {
    UErrorCode status = U_ZERO_ERROR;
    case_map_.reset(ucasemap_open("", 0, &status));  // root locale
    if (U_FAILURE(status)) {
      case_map_.reset();
      return false;
    }
  }
  // Lowercase forms are at most 3/2 as long in UTF-8; ICU says if not.
  std::size_t capacity = text.size() + text.size() / 2 + 16;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (lowered_.size() < capacity) lowered_.resize(capacity);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucasemap_utf8ToLower(case_map_.get(), lowered_.data(),
                                                static_cast<int32_t>(lowered_.size()), text.data(),
                                                static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      capacity = static_cast<std::size_t>(length) + 1;
      continue;
    }
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return false;
    lowered_length_ = static_cast<std::size_t>(length);
    return true;
  }
  return false;
}

bool LiteralMatcher::search_mapped(std::string_view text,
                                   const std::function<bool(const LiteralHit&)>& on_hit) {
  if (!lower_full(text)) return true;  // no lowercase form, no occurrence
  const std::string_view lowered(lowered_.data(), lowered_length_);
  LineCursor lowered_cursor{lowered};
  LineCursor cursor{text};
  std::size_t pos = 0;
  for (;;) {
    const std::size_t q = finder_.find(lowered, pos);
    if (q == SubstringFinder::npos) return true;
    pos = q + needle().size();
    if (ends_before_line_feed(lowered, pos)) continue;
    lowered_cursor.advance_to(q);
    cursor.advance_to_line(lowered_cursor.number);
    const std::string_view line = cursor.line();
    // The character of the line whose lowercase form holds the match start.
    const std::size_t offset = q - lowered_cursor.start;
    std::size_t covered = 0;
    std::uint64_t column = 1;
    for (std::size_t i = 0; i < line.size();) {
      const char32_t c = utf8_next(line, i);
      const std::size_t length = lowered_length(c);
      if (covered + length > offset) break;
      covered += length;
      ++column;
    }
    LiteralHit hit;
    hit.line = lowered_cursor.number;
    hit.column = column;
    hit.line_text = line;
    if (!on_hit(hit)) return false;
  }
}

}  // namespace zarim
