/*
 * Checks compiled globs against single paths through a table of cases, then the refusals of
 * compile and the handling of very long globs. Each table row compiles its own pattern and asks
 * matches, so a row goes through whichever shape its glob gets, quick or general.
 */
#include "desktop/src/search/glob_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim {
namespace {

// One row: a glob, a path and the expected answer. Every glob in the table must compile; those
// that must not are tested separately below.
struct GlobCase {
  const char* glob;
  const char* path;
  bool matches;
};

class GlobMatchTest : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatchTest, Matches) {
  const GlobCase& c = GetParam();
  auto glob = GlobPattern::compile(c.glob);
  // Stops the case here when the glob did not compile, since the next line dereferences the
  // optional.
  ASSERT_TRUE(glob.has_value()) << c.glob;
  EXPECT_EQ(glob->matches(c.path), c.matches) << c.glob << " vs " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GlobMatchTest,
    ::testing::Values(
        // "*" and "?" stay inside one component.
        GlobCase{"*.log", "a.log", true}, GlobCase{"*.log", "sub/a.log", false},
        GlobCase{"a?c", "abc", true}, GlobCase{"a?c", "a/c", false}, GlobCase{"a*", "a/b", false},
        GlobCase{"*", "", true},
        // "**" as a whole component.
        GlobCase{"**/*.log", "a.log", true}, GlobCase{"**/*.log", "x/y/a.log", true},
        GlobCase{"**/*.log", "x/y/a.log/z", false}, GlobCase{"**/name", "name", true},
        GlobCase{"**/name", "a/name", true}, GlobCase{"**/name", "aname", false},
        GlobCase{"a/**/b", "a/b", true}, GlobCase{"a/**/b", "a/x/y/b", true},
        GlobCase{"a/**/b", "ab", false}, GlobCase{"a/**/b", "a/xb", false},
        GlobCase{"foo/**/*", "foo/x", true}, GlobCase{"foo/**/*", "foo/x/y", true},
        GlobCase{"foo/**/*", "foo", false}, GlobCase{"**", "any/thing", true},
        GlobCase{"**/a/**/*", "x/a/y/z", true}, GlobCase{"**/a/**/*", "x/b/y/z", false},
        // Other runs of "*" are one "*".
        GlobCase{"a**b", "axxb", true}, GlobCase{"a**b", "a/b", false},
        GlobCase{"***", "abc", true}, GlobCase{"***", "a/b", false},
        // Classes.
        GlobCase{"[abc].txt", "b.txt", true}, GlobCase{"[abc].txt", "d.txt", false},
        GlobCase{"[!abc].txt", "d.txt", true}, GlobCase{"[^abc].txt", "a.txt", false},
        GlobCase{"[a-c]x", "bx", true}, GlobCase{"[]]", "]", true}, GlobCase{"[a-]", "-", true},
        GlobCase{"a[/]b", "a/b", false}, GlobCase{"[!x]", "/", false}, GlobCase{"[é-ë]", "ê", true},
        GlobCase{"?", "ж", true}, GlobCase{"??", "ж", false},
        // An unclosed "[" is literal; escapes are literal.
        GlobCase{"a[", "a[", true}, GlobCase{"a[b", "a[b", true}, GlobCase{"\\*", "*", true},
        GlobCase{"\\*", "x", false}, GlobCase{"\\[a]", "[a]", true}, GlobCase{"a\\ ", "a ", true},
        // Case-sensitive; invalid UTF-8 bytes are characters of their own.
        GlobCase{"*.LOG", "a.log", false}, GlobCase{"?.txt", "\xFF.txt", true},
        GlobCase{"\xEF\xBF\xBD.txt", "\xFF.txt", false}));

TEST(GlobPatternTest, RefusesReversedRangesAndDanglingEscapes) {
  EXPECT_FALSE(GlobPattern::compile("[z-a]").has_value());
  EXPECT_FALSE(GlobPattern::compile("abc\\").has_value());
  // The boundary of the rule: equal ends form a valid range of one character, and only a high end
  // below the low one is refused.
  EXPECT_TRUE(GlobPattern::compile("[a-a]").has_value());
}

TEST(GlobPatternTest, HostileGlobsStayPolynomial) {
  // A backtracking matcher needs exponential time for these.
  std::string glob;
  // Gives 200 stars and 201 literal characters, so 402 states and a min_chars_ of 201. The path of
  // 4000 characters is long enough, but has no "b" for the end of the glob.
  for (int i = 0; i < 200; ++i) glob += "*a";
  glob += "b";
  auto compiled = GlobPattern::compile(glob);
  ASSERT_TRUE(compiled);
  EXPECT_FALSE(compiled->matches(std::string(4000, 'a')));

  std::string dirs;
  for (int i = 0; i < 300; ++i) dirs += "**/";
  dirs += "x";
  std::string path;
  for (int i = 0; i < 500; ++i) path += "d/";
  auto deep = GlobPattern::compile(dirs + "/y");
  ASSERT_TRUE(deep);
  EXPECT_FALSE(deep->matches(path + "x/z"));
  // The 500 directories are all taken by that single token, so a long run must still match as well
  // as fail.
  EXPECT_TRUE(deep->matches(path + "x/y"));
}

}  // namespace
}  // namespace zarim
