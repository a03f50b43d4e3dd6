#pragma once
// User regular expressions on RE2: linear-time matching without
// backtracking, a bounded compiled form and a bounded lazy-DFA cache.
//
// A pre-pass over the pattern, before RE2 sees it:
// - refuses "\C" (it matches single bytes and could split a character);
// - refuses group nesting deeper than 250;
// - rewrites "\w \d \s" (and "\W \D \S", also inside brackets) to their
//   Unicode meanings (Alphabetic + Mark + Decimal_Number +
//   Connector_Punctuation + Join_Control; Decimal_Number; White_Space), where
//   RE2 alone would give the ASCII ones.
// "\b" and "\B" stay RE2's ASCII word boundaries: RE2 has no Unicode form.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace zarim {

inline constexpr int kMaxRegexNesting = 250;
// RE2 counts its compiled program in instructions of 16 bytes (measured
// against its own memory budget): 65536 of them make 1 MiB.
inline constexpr int kMaxRegexProgramInstructions = 65536;

// The pattern as RE2 is to compile it; nullopt when the pre-pass refuses it.
// With `drop_text_anchors`, "^ $ \A \z" outside classes become empty groups:
// a looser pattern that matches wherever the pattern matches, and more.
std::optional<std::string> rewrite_regex_pattern(std::string_view pattern,
                                                 bool drop_text_anchors = false);

class CompiledRegex {
 public:
  // nullptr when the pre-pass or RE2 refuses the pattern, or its forward or
  // reverse program exceeds the size limit.
  static std::unique_ptr<CompiledRegex> compile(std::string_view pattern, bool case_sensitive);
  ~CompiledRegex();

  // The same expression compiled again, for another thread: RE2 keeps its
  // lazy DFA inside the object and every search through it takes the
  // object's locks, so threads that share one wait on each other. nullptr
  // only when memory runs out.
  std::unique_ptr<CompiledRegex> copy() const;

  // For a text of lines ended by "\n" (a "\r" before it not part of the
  // line), searched from `from`, the start of a line: an offset such that no
  // line ending before it holds a match, or npos when no line from `from` on
  // does. Lines that can match are found in one pass over the text rather
  // than one search a line; `from` itself when the pattern gives no such pass.
  std::size_t first_possible_match(std::string_view text, std::size_t from) const;

  // The successive non-overlapping leftmost-first matches in one line (the
  // whole input: "^" and "$" are the line's ends), empty ones included: after
  // an empty match the search resumes one character on, and an empty match
  // where the previous match ended is not reported. Calls on_match(start byte)
  // for each until it returns false.
  template <class F>
  void for_each_match(std::string_view line, F&& on_match) const {
    std::size_t pos = 0;
    bool have_last = false;
    std::size_t last_end = 0;
    while (pos <= line.size()) {
      std::size_t start = 0;
      std::size_t end = 0;
      if (!find_at(line, pos, start, end)) return;
      if (start == end) {
        pos = end + next_char_length(line, end);
        if (have_last && last_end == end) continue;
      } else {
        pos = end;
      }
      have_last = true;
      last_end = end;
      if (!on_match(start)) return;
    }
  }

 private:
  CompiledRegex(std::unique_ptr<re2::RE2> re, std::unique_ptr<re2::RE2> filter);
  bool find_at(std::string_view line, std::size_t pos, std::size_t& start, std::size_t& end) const;
  static std::size_t next_char_length(std::string_view line, std::size_t pos);

  std::unique_ptr<re2::RE2> re_;
  // The pattern without its text anchors, searched over many lines at once:
  // a line's match is a match of it at the same start, whatever precedes
  // and follows the line. Null where it could match the empty text (it
  // would then find every line) or does not compile within the bounds.
  std::unique_ptr<re2::RE2> filter_;
};

}  // namespace zarim
