#include "desktop/src/search/regex_pattern.h"

#include <re2/re2.h>
#include <unicode/uset.h>

#include <cstdio>

namespace zarim {
namespace {

// RE2's memory budget: two thirds for the forward program and its DFA, one
// third for the reverse program and its DFA. At 3 MiB the forward side has
// 2 MiB: a program of at most 1 MiB (checked below) leaves at least 1 MiB,
// of which the leftmost-first DFA takes half, so its cache stays within
// 1 MiB; the reverse program fits within its 1 MiB or the pattern is refused.
constexpr std::int64_t kRe2MaxMem = 3 << 20;

// Class bodies (ranges without brackets) of the Unicode meanings of the Perl
// classes and of their complements, as RE2 syntax. Built once from ICU.
struct UnicodeClassBodies {
  std::string word, not_word, digit, not_digit, space, not_space;
};

std::string class_body(const char16_t* icu_pattern, bool complement) {
  UErrorCode status = U_ZERO_ERROR;
  USet* set = uset_openPattern(reinterpret_cast<const UChar*>(icu_pattern), -1, &status);
  if (U_FAILURE(status)) return {};
  if (complement) uset_complement(set);
  uset_removeRange(set, 0xD800, 0xDFFF);  // never in UTF-8 text
  std::string body;
  const int32_t items = uset_getItemCount(set);
  char buffer[48];
  for (int32_t i = 0; i < items; ++i) {
    UChar32 first = 0;
    UChar32 last = 0;
    status = U_ZERO_ERROR;
    if (uset_getItem(set, i, &first, &last, nullptr, 0, &status) != 0) continue;  // strings
    if (first == last) {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(first));
    } else {
      std::snprintf(buffer, sizeof buffer, "\\x{%X}-\\x{%X}", static_cast<unsigned>(first),
                    static_cast<unsigned>(last));
    }
    body += buffer;
  }
  uset_close(set);
  return body;
}

const UnicodeClassBodies& unicode_class_bodies() {
  static const UnicodeClassBodies bodies = [] {
    const char16_t* word = u"[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\p{Join_Control}]";
    const char16_t* digit = u"[\\p{Nd}]";
    const char16_t* space = u"[\\p{White_Space}]";
    return UnicodeClassBodies{class_body(word, false),  class_body(word, true),
                              class_body(digit, false), class_body(digit, true),
                              class_body(space, false), class_body(space, true)};
  }();
  return bodies;
}

// The class body for a Perl class letter, or nullptr for any other letter.
const std::string* perl_class_body(char letter) {
  const UnicodeClassBodies& b = unicode_class_bodies();
  switch (letter) {
    case 'w':
      return &b.word;
    case 'W':
      return &b.not_word;
    case 'd':
      return &b.digit;
    case 'D':
      return &b.not_digit;
    case 's':
      return &b.space;
    case 'S':
      return &b.not_space;
    default:
      return nullptr;
  }
}

std::size_t utf8_length_at(std::string_view text, std::size_t pos) {
  const auto b = static_cast<unsigned char>(text[pos]);
  std::size_t len = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  return std::min(len, text.size() - pos);
}

// Copies "\p{...}" / "\pX" (the backslash and letter already at `i`).
void copy_property_escape(std::string_view p, std::size_t& i, std::string& out) {
  out.append(p.substr(i, 2));
  i += 2;
  if (i >= p.size()) return;
  if (p[i] == '{') {
    const std::size_t close = p.find('}', i);
    const std::size_t end = close == std::string_view::npos ? p.size() : close + 1;
    out.append(p.substr(i, end - i));
    i = end;
  } else {
    const std::size_t len = utf8_length_at(p, i);
    out.append(p.substr(i, len));
    i += len;
  }
}

bool is_flag_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

}  // namespace

std::optional<std::string> rewrite_regex_pattern(std::string_view p, bool drop_text_anchors) {
  constexpr std::string_view kNothing = "(?:)";
  std::string out;
  out.reserve(p.size());
  int depth = 0;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= p.size()) {  // RE2 reports the trailing backslash
        out += c;
        ++i;
        continue;
      }
      const char e = p[i + 1];
      if (e == 'C') return std::nullopt;
      if (drop_text_anchors && (e == 'A' || e == 'z')) {
        out += kNothing;
        i += 2;
        continue;
      }
      if (const std::string* body = perl_class_body(e)) {
        out += '[';
        out += *body;
        out += ']';
        i += 2;
        continue;
      }
      if (e == 'Q') {  // quoted literal text up to "\E"
        const std::size_t end_quote = p.find("\\E", i + 2);
        const std::size_t end = end_quote == std::string_view::npos ? p.size() : end_quote + 2;
        out.append(p.substr(i, end - i));
        i = end;
        continue;
      }
      if (e == 'p' || e == 'P') {
        copy_property_escape(p, i, out);
        continue;
      }
      out += c;
      const std::size_t len = utf8_length_at(p, i + 1);
      out.append(p.substr(i + 1, len));
      i += 1 + len;
      continue;
    }
    if (c == '[') {
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') {
        out += '^';
        ++i;
      }
      bool first = true;
      while (i < p.size()) {
        const char k = p[i];
        if (k == ']' && !first) {
          out += k;
          ++i;
          break;
        }
        first = false;
        if (k == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // "[:alpha:]"
          const std::size_t close = p.find(":]", i + 2);
          if (close != std::string_view::npos) {
            out.append(p.substr(i, close + 2 - i));
            i = close + 2;
            continue;
          }
        }
        if (k == '\\' && i + 1 < p.size()) {
          const char e = p[i + 1];
          if (e == 'C') return std::nullopt;
          if (const std::string* body = perl_class_body(e)) {
            out += *body;
            i += 2;
            continue;
          }
          if (e == 'p' || e == 'P') {
            copy_property_escape(p, i, out);
            continue;
          }
          out += k;
          const std::size_t len = utf8_length_at(p, i + 1);
          out.append(p.substr(i + 1, len));
          i += 1 + len;
          continue;
        }
        const std::size_t len = utf8_length_at(p, i);
        out.append(p.substr(i, len));
        i += len;
      }
      continue;  // an unclosed class is RE2's error to report
    }
    if (c == '(') {
      // "(?i)" and the like set flags and open nothing.
      if (i + 1 < p.size() && p[i + 1] == '?') {
        std::size_t j = i + 2;
        while (j < p.size() && is_flag_char(p[j])) ++j;
        if (j < p.size() && p[j] == ')') {
          out.append(p.substr(i, j + 1 - i));
          i = j + 1;
          continue;
        }
      }
      if (++depth > kMaxRegexNesting) return std::nullopt;
      out += c;
      ++i;
      continue;
    }
    if (c == ')' && depth > 0) --depth;
    if (drop_text_anchors && (c == '^' || c == '$')) {
      out += kNothing;
      ++i;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

CompiledRegex::CompiledRegex(std::unique_ptr<re2::RE2> re, std::unique_ptr<re2::RE2> filter)
    : re_(std::move(re)), filter_(std::move(filter)) {}
CompiledRegex::~CompiledRegex() = default;

namespace {

// Compiled within the bounds, both programs included, or null.
std::unique_ptr<re2::RE2> compile_bounded(const std::string& pattern,
                                          const re2::RE2::Options& options) {
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  if (re->ProgramSize() > kMaxRegexProgramInstructions) return nullptr;
  // Compiled now rather than on the first match, so that a pattern whose
  // reverse program does not fit is refused up front.
  const int reverse = re->ReverseProgramSize();
  if (reverse < 0 || reverse > kMaxRegexProgramInstructions) return nullptr;
  return re;
}

std::unique_ptr<re2::RE2> line_filter(std::string_view pattern, const re2::RE2::Options& options) {
  auto loose = rewrite_regex_pattern(pattern, true);
  if (!loose) return nullptr;
  auto filter = compile_bounded(*loose, options);
  if (!filter) return nullptr;
  if (filter->Match(re2::StringPiece(), 0, 0, re2::RE2::UNANCHORED, nullptr, 0)) return nullptr;
  return filter;
}

}  // namespace

std::unique_ptr<CompiledRegex> CompiledRegex::compile(std::string_view pattern,
                                                      bool case_sensitive) {
  auto rewritten = rewrite_regex_pattern(pattern);
  if (!rewritten) return nullptr;
  re2::RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(case_sensitive);
  options.set_max_mem(kRe2MaxMem);
  options.set_never_capture(true);  // only the whole match is asked for
  auto re = compile_bounded(*rewritten, options);
  if (!re) return nullptr;
  return std::unique_ptr<CompiledRegex>(
      new CompiledRegex(std::move(re), line_filter(pattern, options)));
}

std::unique_ptr<CompiledRegex> CompiledRegex::copy() const {
  auto re = std::make_unique<re2::RE2>(re_->pattern(), re_->options());
  if (!re->ok()) return nullptr;
  std::unique_ptr<re2::RE2> filter;
  if (filter_) {
    filter = std::make_unique<re2::RE2>(filter_->pattern(), filter_->options());
    if (!filter->ok()) return nullptr;
  }
  return std::unique_ptr<CompiledRegex>(new CompiledRegex(std::move(re), std::move(filter)));
}

std::size_t CompiledRegex::first_possible_match(std::string_view text, std::size_t from) const {
  if (!filter_) return from;
  re2::StringPiece all(text.data(), text.size());
  re2::StringPiece match;
  if (!filter_->Match(all, from, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    return std::string_view::npos;
  }
  return static_cast<std::size_t>(match.data() - text.data());
}

bool CompiledRegex::find_at(std::string_view line, std::size_t pos, std::size_t& start,
                            std::size_t& end) const {
  re2::StringPiece text(line.data(), line.size());
  re2::StringPiece match;
  if (!re_->Match(text, pos, line.size(), re2::RE2::UNANCHORED, &match, 1)) return false;
  start = static_cast<std::size_t>(match.data() - line.data());
  end = start + match.size();
  return true;
}

std::size_t CompiledRegex::next_char_length(std::string_view line, std::size_t pos) {
  if (pos >= line.size()) return 1;
  return utf8_length_at(line, pos);
}

}  // namespace zarim
