#include "desktop/src/search/regex_pattern.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarim {
namespace {

std::vector<std::size_t> match_starts(const CompiledRegex& re, std::string_view line) {
  std::vector<std::size_t> starts;
  re.for_each_match(line, [&](std::size_t start) {
    starts.push_back(start);
    return true;
  });
  return starts;
}

std::vector<std::size_t> starts_of(std::string_view pattern, std::string_view line,
                                   bool case_sensitive = true) {
  auto re = CompiledRegex::compile(pattern, case_sensitive);
  EXPECT_TRUE(re) << pattern;
  if (!re) return {};
  return match_starts(*re, line);
}

using Starts = std::vector<std::size_t>;

TEST(RegexPatternTest, IteratesMatchesLikeTheSearchPromises) {
  // Empty matches: one character on, never right after the previous match.
  EXPECT_EQ(starts_of("a*", "baaa"), (Starts{0, 1}));
  EXPECT_EQ(starts_of("^$", ""), (Starts{0}));
  EXPECT_EQ(starts_of("x*", "ж"), (Starts{0, 2}));
  EXPECT_EQ(starts_of("aa", "aaaa"), (Starts{0, 2}));
  // Leftmost-first alternation, "^" and "$" at the line's ends only.
  EXPECT_EQ(starts_of("a|ab", "ab"), (Starts{0}));
  EXPECT_EQ(starts_of("^b", "bab"), (Starts{0}));
  EXPECT_EQ(starts_of("b$", "bab"), (Starts{2}));
  EXPECT_EQ(starts_of(" foo", "foo"), Starts{});
  // Case folding is Unicode's.
  EXPECT_EQ(starts_of("Hello", "say hello", false), (Starts{4}));
  EXPECT_EQ(starts_of("Hello", "say hello", true), Starts{});
  EXPECT_EQ(starts_of("ПРИВЕТ", "привет", false), (Starts{0}));
}

TEST(RegexPatternTest, PerlClassesAreUnicode) {
  EXPECT_EQ(starts_of("\\w+", "ñandú"), (Starts{0}));
  EXPECT_EQ(starts_of("^\\w+$", "日本語"), (Starts{0}));
  EXPECT_EQ(starts_of("\\d", "x٣"), (Starts{1}));  // ARABIC-INDIC DIGIT THREE
  EXPECT_EQ(starts_of("a\\sb",
                      "a\xE3\x80\x80"
                      "b"),
            (Starts{0}));  // IDEOGRAPHIC SPACE
  EXPECT_EQ(starts_of("\\W", "é-"), (Starts{2}));
  EXPECT_EQ(starts_of("[\\w-]+", "é-x"), (Starts{0}));
  EXPECT_EQ(starts_of("[^\\w]", "éé "), (Starts{4}));
  EXPECT_EQ(starts_of("[\\S]", " é"), (Starts{1}));
  EXPECT_EQ(starts_of("\\D", "٣x"), (Starts{2}));
  // Escaped and quoted text is left alone.
  EXPECT_EQ(starts_of("\\\\w", "\\w"), (Starts{0}));
  EXPECT_EQ(starts_of("\\Q\\w\\E", "a\\w"), (Starts{1}));
  EXPECT_EQ(starts_of("[[:alpha:]]", "1é2b"), (Starts{4}));  // POSIX classes stay ASCII
  EXPECT_EQ(starts_of("\\pL", "1é"), (Starts{1}));
}

TEST(RegexPatternTest, RefusesWhatIsNotSafeOrNotValid) {
  for (const char* pattern : {"(", "a{2,1}", "\\C", "[\\C]", "a\\Cb", "x{1001}", "(?<=a)b",
                              "(a)\\1", "\\w{200}", "\\pL{100}", "[\\pL\\pN]{90}"}) {
    EXPECT_EQ(CompiledRegex::compile(pattern, true), nullptr) << pattern;
  }
  // Nesting is counted in groups; flag groups open none.
  std::string deep(kMaxRegexNesting, '(');
  deep += 'a';
  deep += std::string(kMaxRegexNesting, ')');
  EXPECT_TRUE(rewrite_regex_pattern(deep).has_value());
  EXPECT_FALSE(rewrite_regex_pattern("(" + deep + ")").has_value());
  std::string flags;
  for (int i = 0; i < 300; ++i) flags += "(?i)";
  EXPECT_TRUE(rewrite_regex_pattern(flags + "a").has_value());
}

// The offset of the first match in the first line from `from` that holds
// one, searched a line at a time as the search promises; npos when none does.
std::size_t first_line_match(const CompiledRegex& re, std::string_view text, std::size_t from) {
  while (from < text.size()) {
    const std::size_t lf = text.find('\n', from);
    std::string_view line = text.substr(from, lf - from);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto starts = match_starts(re, line);
    if (!starts.empty()) return from + starts.front();
    if (lf == std::string_view::npos) break;
    from = lf + 1;
  }
  return std::string_view::npos;
}

TEST(RegexPatternTest, FirstPossibleMatchNeverPassesALineThatMatches) {
  // Patterns whose anchors, boundaries and line ends mean something else in
  // a whole text than in one line.
  const char* patterns[] = {
      "foo",      "^foo",     "foo$",       "^foo$",         "\\Afoo\\z", "(?m)^foo$",
      "\\bfoo\\b", "\\Bo",    "o\\B",       "foo\\s+bar",     "o\\r",        "[\\^$]x",
      "\\Q^$\\E", "x$|^y",   "^\\w+$",     "(?i)^FOO",       "a[^b]*c",     "^(?:foo|bar)$",
      "\\s$",     "^\\s",     "^.$",        "\\d+$",         "日本$",         "^",
  };
  const char* texts[] = {
      "foo",
      "xfoo\nfoo\n",
      "a foo\r\nbar foo\r\n",
      "barfoo\nfoo bar\nfoo\n\nfoo\r",
      "x\ny\r\n^x\n$x\n",
      "  \n \t\nfoo\n bar\n",
      "ac\na\nc\n",
      "12\n3x\n日本\r\n日本x\n",
      "\n\n\nfoo",
      "boo\r\rfoo\n",
  };
  for (const char* pattern : patterns) {
    auto re = CompiledRegex::compile(pattern, true);
    ASSERT_TRUE(re) << pattern;
    for (const std::string_view text : texts) {
      for (std::size_t from = 0; from < text.size(); from = text.find('\n', from) + 1) {
        const std::size_t expected = first_line_match(*re, text, from);
        const std::size_t possible = re->first_possible_match(text, from);
        if (expected != std::string_view::npos) {
          EXPECT_LE(possible, expected) << pattern << " in " << testing::PrintToString(text)
                                        << " from " << from;
        }
        if (text.find('\n', from) == std::string_view::npos) break;
      }
    }
  }
  // A text without a match is passed over whole.
  auto re = CompiledRegex::compile("^foo$", true);
  ASSERT_TRUE(re);
  EXPECT_EQ(re->first_possible_match("bar\nbaz\n", 0), std::string_view::npos);
}

TEST(RegexPatternTest, CatastrophicShapesRunInLinearTime) {
  const std::string line(100000, 'a');
  for (const char* pattern :
       {"(a*)*b", "(a|a)*b", "(a+)+$b", "(?:a?){30}a{30}b", "(\\w+\\s?)*$x"}) {
    auto re = CompiledRegex::compile(pattern, false);
    ASSERT_TRUE(re) << pattern;
    // A backtracking engine would not finish these.
    EXPECT_TRUE(match_starts(*re, line).empty()) << pattern;
  }
}

}  // namespace
}  // namespace zarim
