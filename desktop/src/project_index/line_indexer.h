#pragma once
// Turns one file's text into indexed lines: split on "\n", trimmed of Unicode
// white space, empty lines passed over, each preview cut to 480 characters and
// the names of the symbol expression taken from it, within the budgets left
// over by the files indexed before it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/project_index/project_index.h"

namespace zarim {

// The symbol expression, verbatim; group 1 is the name.
inline constexpr std::string_view kSymbolExpression =
    "(?x)(?:^|[^A-Za-z0-9_$])(?:pub\\s+)?(?:async\\s+)?(?:fn|function|class|struct|enum|trait|"
    "interface|type|const|let|var|def)\\s+([A-Za-z_$][A-Za-z0-9_$]{0,127})";

// The compiled expression (PCRE2, UTF and Unicode properties, JIT when the
// platform has it) with its match buffer: one per refresh, one thread.
class SymbolExpression {
 public:
  // "project_index_regex_failed" with the engine's text.
  static Result<SymbolExpression> compile();

  // Appends the names found in `preview`, left to right over non-overlapping
  // matches, until `out` holds 32.
  void extract(std::string_view preview, std::vector<std::string>& out) const;

 private:
  struct Compiled;
  explicit SymbolExpression(std::shared_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
  std::shared_ptr<Compiled> compiled_;
};

struct IndexedText {
  std::vector<IndexedLine> lines;
  std::uint64_t preview_chars = 0;  // characters over all previews taken
  bool cut = false;                 // a line was cut or a budget stopped the file
};

// `text` is valid UTF-8. The budgets are what the whole index may still take.
IndexedText index_text(std::string_view text, std::uint64_t remaining_lines,
                       std::uint64_t remaining_chars, const SymbolExpression& symbols);

}  // namespace zarim
