/*
 * Finds declared names in a line with one PCRE2 expression and turns a text into numbered, trimmed
 * previews that carry those names. SymbolExpression is compiled first and passed to index_text,
 * which hands it each preview once that is cut. Copies of a SymbolExpression share one match
 * buffer, which extract writes to although it is const, so two threads must not extract through
 * them at once. The caller passes in the budgets left and learns what was used from preview_chars
 * and cut.
 */
#include "desktop/src/project_index/line_indexer.h"

// Must come before pcre2.h, which uses it to map the plain pcre2_ names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/search_results.h"

namespace zarim {

struct SymbolExpression::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_data* match = nullptr;
  bool jit = false;

  // Both free functions accept null, so a compile that stops halfway ends here too.
  ~Compiled() {
    pcre2_match_data_free(match);
    pcre2_code_free(code);
  }
};

Result<SymbolExpression> SymbolExpression::compile() {
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<Compiled>();
  // UCP makes "\s" Unicode white space; UTF reads the preview as characters.
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kSymbolExpression.data()),
                                 kSymbolExpression.size(), PCRE2_UTF | PCRE2_UCP, &error, &offset,
                                 nullptr);
  if (compiled->code == nullptr) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    return api_error_from_message("project_index_regex_failed",
                                  std::string(reinterpret_cast<const char*>(text)));
  }
  compiled->jit = pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;
  compiled->match = pcre2_match_data_create_from_pattern(compiled->code, nullptr);
  if (compiled->match == nullptr) {
    return api_error_from_message("project_index_regex_failed", "out of memory");
  }
  return SymbolExpression(std::move(compiled));
}

void SymbolExpression::extract(std::string_view preview, std::vector<std::string>& out) const {
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(preview.data());
  PCRE2_SIZE start = 0;
  // The whole preview stays the subject and only the offset moves, so "^" cannot match again after
  // the first name.
  while (out.size() < kIndexMaxLineSymbols && start <= preview.size()) {
    // The preview is valid UTF-8, checked once by the read.
    const int rc =
        compiled_->jit
            ? pcre2_jit_match(compiled_->code, subject, preview.size(), start, 0,
                              compiled_->match, nullptr)
            : pcre2_match(compiled_->code, subject, preview.size(), start, PCRE2_NO_UTF_CHECK,
                          compiled_->match, nullptr);
    // No match and an error are both negative; a match that set group 1 returns 2.
    if (rc < 2) return;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(compiled_->match);
    out.emplace_back(preview.substr(ovector[2], ovector[3] - ovector[2]));
    // Every match holds a keyword, so it is never empty.
    start = ovector[1];
  }
}

IndexedText index_text(std::string_view text, std::uint64_t remaining_lines,
                       std::uint64_t remaining_chars, const SymbolExpression& symbols) {
  IndexedText out;
  std::uint64_t number = 0;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    const std::string_view trimmed = trim_unicode_white_space(piece);
    if (trimmed.empty()) continue;
    // Tested after the empty-line check, so blank lines at the end do not set cut; it also keeps
    // the limit below at 1 or more.
    if (out.lines.size() >= remaining_lines || out.preview_chars >= remaining_chars) {
      out.cut = true;
      break;
    }
    // With 5 characters left, "abc" leaves 2, so "defg" becomes "de".
    const std::uint64_t limit =
        std::min<std::uint64_t>(remaining_chars - out.preview_chars, kIndexMaxLinePreviewChars);
    const std::uint64_t chars = count_chars(trimmed);
    IndexedLine line;
    line.number = number;
    if (chars > limit) {
      line.preview.assign(utf8_prefix_scalars(trimmed, limit));
      out.cut = true;
      out.preview_chars += limit;
    } else {
      line.preview.assign(trimmed);
      out.preview_chars += chars;
    }
    symbols.extract(line.preview, line.symbols);
    out.lines.push_back(std::move(line));
  }
  return out;
}

}  // namespace zarim
