// Lines, previews, budgets and symbols of one text.

#include "desktop/src/project_index/line_indexer.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

using Names = std::vector<std::string>;

// Compiled on first use and shared by the tests, match buffer included; dereferencing the Result
// relies on the compile having succeeded.
const SymbolExpression& expression() {
  static const SymbolExpression compiled = *SymbolExpression::compile();
  return compiled;
}

Names symbols_of(std::string_view preview) {
  Names out;
  expression().extract(preview, out);
  return out;
}

TEST(SymbolExpression, IsTheFixedTextOf155Characters) {
  EXPECT_EQ(kSymbolExpression.size(), 155u);
}

TEST(SymbolExpression, FindsNamesAfterKeywords) {
  struct Case {
    const char* preview;
    Names names;
  };
  // Longer than the 128 characters a name may have: one first character plus up to 127 more.
  const std::string long_name(200, 'x');
  // A keyword counts only at the start or after a character that cannot be in a name, so the "y"
  // in "myfn" and the "$" in "$let" rule it out. Keywords are matched by case, and a name cannot
  // begin with a digit.
  for (const Case& c : {
           Case{"pub async fn run_task(x)", {"run_task"}},
           Case{"myfn foo", {}},
           Case{"let a = 1; const b = 2", {"a", "b"}},
           Case{"Function Foo", {}},
           Case{"export default class Widget extends Base {", {"Widget"}},
           Case{"def $helper_2(self):", {"$helper_2"}},
           Case{"(function\u00A0named() {})", {"named"}},  // Unicode white space
           Case{"$let x", {}},                            // "$" is part of a name
           Case{"struct", {}},
           Case{"type 9lives", {}},
           Case{"interface A {}; trait B; enum C; var D", {"A", "B", "C", "D"}},
       }) {
    EXPECT_EQ(symbols_of(c.preview), c.names) << c.preview;
  }
  const Names cut = symbols_of("fn " + long_name);
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0], std::string(128, 'x'));
}

TEST(SymbolExpression, KeepsAtMost32NamesPerLine) {
  std::string preview;
  // Gives "let v0;let v1;" and so on; each ";" is the boundary the next keyword needs.
  for (int i = 0; i < 40; ++i) preview += "let v" + std::to_string(i) + ";";
  const Names names = symbols_of(preview);
  ASSERT_EQ(names.size(), 32u);
  EXPECT_EQ(names.front(), "v0");
  EXPECT_EQ(names.back(), "v31");
}

struct Line {
  std::uint64_t number;
  std::string preview;
  bool operator==(const Line&) const = default;
};

// Drops the symbols, so tests on splitting and budgets compare only numbers and previews.
std::vector<Line> lines_of(const IndexedText& text) {
  std::vector<Line> out;
  for (const IndexedLine& l : text.lines) out.push_back({l.number, l.preview});
  return out;
}

TEST(IndexText, TrimsAndNumbersLinesPassingOverEmptyOnes) {
  const IndexedText t = index_text("a\r\n\r\n  b", 100, 1000, expression());
  EXPECT_EQ(lines_of(t), (std::vector<Line>{{1, "a"}, {3, "b"}}));
  EXPECT_FALSE(t.cut);
  EXPECT_EQ(t.preview_chars, 2u);

  EXPECT_TRUE(index_text("", 100, 1000, expression()).lines.empty());
  // U+3000 is Unicode white space, so it is trimmed with the plain blanks.
  EXPECT_EQ(lines_of(index_text("\n\n x \u3000\n", 100, 1000, expression())),
            (std::vector<Line>{{3, "x"}}));
}

TEST(IndexText, CutsPreviewsAt480Characters) {
  const std::string exact(480, 'x');
  IndexedText t = index_text(exact, 100, 100000, expression());
  EXPECT_EQ(t.lines[0].preview, exact);
  EXPECT_FALSE(t.cut);

  std::string wide;
  // One character over the limit: 962 bytes in, and the cut falls between characters, at byte 960.
  for (int i = 0; i < 481; ++i) wide += "é";
  t = index_text(wide, 100, 100000, expression());
  EXPECT_EQ(t.lines[0].preview.size(), 960u);  // 480 two-byte characters
  EXPECT_EQ(t.preview_chars, 480u);
  EXPECT_TRUE(t.cut);
}

TEST(IndexText, StopsAtTheBudgetsLeft) {
  // Two lines left: the third non-empty line stops the file.
  IndexedText t = index_text("a\nb\n\nc\nd", 2, 1000, expression());
  EXPECT_EQ(lines_of(t), (std::vector<Line>{{1, "a"}, {2, "b"}}));
  EXPECT_TRUE(t.cut);

  // Five characters left: "abc" whole, "defg" cut to two, then nothing.
  t = index_text("abc\ndefg\nh", 10, 5, expression());
  EXPECT_EQ(lines_of(t), (std::vector<Line>{{1, "abc"}, {2, "de"}}));
  EXPECT_EQ(t.preview_chars, 5u);
  EXPECT_TRUE(t.cut);

  // Exactly enough is no cut.
  t = index_text("abc\nde", 2, 5, expression());
  // The 5 characters are used up by "de", but no further non-empty line asks for any.
  EXPECT_EQ(t.lines.size(), 2u);
  EXPECT_FALSE(t.cut);
}

TEST(IndexText, TakesSymbolsFromThePreviewOnly) {
  // The cut at 480 keeps the 478 "x", the space and the "f", so the keyword is gone before extract
  // runs.
  const std::string text = std::string(478, 'x') + " fn hidden()";
  const IndexedText t = index_text(text, 10, 100000, expression());
  EXPECT_TRUE(t.lines[0].symbols.empty());
  EXPECT_EQ(index_text("  fn shown()", 10, 100, expression()).lines[0].symbols,
            Names{"shown"});
}

}  // namespace
}  // namespace zarim
