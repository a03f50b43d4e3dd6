#pragma once
// Literal matching over the decoded text of one file, line by line in effect
// but done over the whole text at once: a needle never holds a line feed, so
// no occurrence spans two lines, and the carriage return dropped before a
// line feed can never be part of one (the needle is trimmed).
//
// Case-insensitive search compares full Unicode lowercase forms. Text that is
// ASCII, or holds none of the two characters whose lowercase form contains
// ASCII bytes (U+0130, U+212A), is compared with its ASCII capitals folded
// when the needle is ASCII, so positions stay those of the text; otherwise
// the whole text is lowered once and positions are mapped back to the line's
// characters.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/src/search/substring_finder.h"

struct UCaseMap;

namespace zarim {

struct LiteralHit {
  std::uint64_t line = 0;      // 1-based
  std::uint64_t column = 0;    // 1-based character position of the match in the line
  std::string_view line_text;  // the line, without its line ending
};

class LiteralMatcher {
 public:
  // `query` is the trimmed query; it is lowered here unless case_sensitive.
  LiteralMatcher(std::string_view query, bool case_sensitive);
  ~LiteralMatcher();
  LiteralMatcher(const LiteralMatcher&) = delete;
  LiteralMatcher& operator=(const LiteralMatcher&) = delete;

  const std::string& needle() const { return finder_.needle(); }

  // Calls on_hit for each non-overlapping occurrence, in order, until it
  // returns false. `known_ascii` says the caller has seen every byte of the
  // text below 0x80 (false: not known).
  void search(std::string_view text, const std::function<bool(const LiteralHit&)>& on_hit,
              bool known_ascii = false);

 private:
  bool search_in_place(std::string_view text, std::string_view haystack,
                       const std::function<bool(const LiteralHit&)>& on_hit,
                       bool fold_ascii = false) const;
  bool search_mapped(std::string_view text, const std::function<bool(const LiteralHit&)>& on_hit);
  bool lower_full(std::string_view text);
  bool ends_before_line_feed(std::string_view haystack, std::size_t end) const;

  SubstringFinder finder_;
  bool case_sensitive_;
  bool needle_ascii_;
  bool needle_has_line_feed_;
  bool needle_ends_with_cr_;
  std::string lowered_;  // scratch, reused from file to file
  std::size_t lowered_length_ = 0;
  struct CaseMapCloser {
    void operator()(UCaseMap* map) const;
  };
  std::unique_ptr<UCaseMap, CaseMapCloser> case_map_;
};

// Whether every byte is ASCII.
bool is_ascii(std::string_view text);

}  // namespace zarim
