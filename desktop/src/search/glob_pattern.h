#pragma once
// Gitignore-style globs over "/"-separated relative paths: "*" and "?" never
// match "/", a whole "**" component crosses directories, "[...]" classes
// (never matching "/"), backslash escapes, an unclosed "[" taken literally,
// case-sensitive. Matching is a set-of-states simulation, so no pattern can
// make it exponential.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarim {

class GlobPattern {
 public:
  // nullopt when the glob does not compile: a reversed range ("[z-a]") or a
  // dangling trailing backslash.
  static std::optional<GlobPattern> compile(std::string_view glob);

  // Whether the whole path (bytes; invalid UTF-8 bytes count as one character
  // each) matches.
  bool matches(std::string_view path) const;

  // The same answer by the general simulation alone, whatever the shape: the
  // reference the quick answers are checked against.
  bool matches_by_simulation(std::string_view path) const;

  // Quick answers for the shapes most ignore lines have.
  enum class Shape : std::uint8_t {
    kGeneral,
    kLiteral,        // the whole path equals `literal()`
    kAnyDirLiteral,  // "**/name": the last component equals `literal()`, any depth
    kAnyDirSuffix,   // "**/*.ext": the last component ends with `literal()`
    kAnyDirPrefix,   // "**/name*": the last component starts with `literal()`
    kEverything,     // "**"
  };
  Shape shape() const { return shape_; }
  // The literal text of a shape other than kGeneral and kEverything; never
  // holds "/" except for kLiteral.
  const std::string& literal() const { return literal_; }

 private:
  struct Range {
    char32_t first;
    char32_t last;
  };
  enum class Op : std::uint8_t {
    kChar,     // one character equal to `ch`
    kAny,      // "?": one character other than "/"
    kClass,    // "[...]": one character other than "/" in (or not in) the ranges
    kStar,     // "*": any run of characters other than "/"
    kAnyDirs,  // "**/" and "/**/": nothing, or any text ending in "/"
    kAnyAll,   // "**" alone: anything
  };
  struct Token {
    Op op;
    bool negated = false;
    char32_t ch = 0;
    std::uint32_t ranges_begin = 0;
    std::uint32_t ranges_end = 0;
  };
  bool token_accepts(const Token& token, char32_t c) const;
  bool simulate(std::string_view path) const;

  std::vector<Token> tokens_;
  std::vector<Range> ranges_;
  // States: one per token, plus one more for each kAnyDirs (its loop state),
  // plus the accepting state.
  std::vector<std::uint32_t> state_of_token_;
  std::vector<std::uint32_t> token_of_state_;
  std::uint32_t state_count_ = 0;
  std::size_t min_chars_ = 0;  // characters every match consumes at least
  Shape shape_ = Shape::kGeneral;
  std::string literal_;
  // The bytes every match of a general glob starts and ends with (its leading
  // and trailing plain characters): a cheap refusal before the simulation.
  std::string required_prefix_;
  std::string required_suffix_;
};

}  // namespace zarim
