#include "desktop/src/search/ignore_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim {
namespace {

std::shared_ptr<const IgnoreRuleSet> rule_set(std::string base, std::string_view text) {
  auto patterns = parse_ignore_file(text);
  EXPECT_TRUE(patterns.has_value()) << text;
  auto set = std::make_shared<IgnoreRuleSet>();
  set->base_relative = std::move(base);
  if (patterns) set->patterns = std::move(*patterns);
  return set;
}

struct IgnoreCase {
  const char* file;
  const char* path;
  bool is_directory;
  bool ignored;
};

class IgnoreLineTest : public ::testing::TestWithParam<IgnoreCase> {};

TEST_P(IgnoreLineTest, Decides) {
  const IgnoreCase& c = GetParam();
  IgnoreRuleList list{rule_set("", c.file)};
  EXPECT_EQ(is_ignored_by_rules(list, c.path, c.is_directory), c.ignored)
      << "file " << c.file << " path " << c.path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IgnoreLineTest,
    ::testing::Values(
        // Unanchored names match at any depth; the last matching line decides.
        IgnoreCase{"*.log\n!keep.log\n", "a.log", false, true},
        IgnoreCase{"*.log\n!keep.log\n", "sub/b.log", false, true},
        IgnoreCase{"*.log\n!keep.log\n", "keep.log", false, false},
        IgnoreCase{"*.log\n!keep.log\n", "sub/keep.log", false, false},
        IgnoreCase{"!keep.log\n*.log\n", "keep.log", false, true},
        // Directory-only and anchored patterns.
        IgnoreCase{"build2/\n", "build2", true, true},
        IgnoreCase{"build2/\n", "build2", false, false},
        IgnoreCase{"build2/\n", "x/build2", true, true}, IgnoreCase{"/docs\n", "docs", true, true},
        IgnoreCase{"/docs\n", "a/docs", true, false}, IgnoreCase{"a/b\n", "a/b", false, true},
        IgnoreCase{"a/b\n", "x/a/b", false, false}, IgnoreCase{"!/docs\n", "docs", false, false},
        // "/**" matches inside a directory but not the directory itself.
        IgnoreCase{"out/**\n", "out/x/y", false, true}, IgnoreCase{"out/**\n", "out", true, false},
        IgnoreCase{"**/cache\n", "a/b/cache", true, true},
        IgnoreCase{"a/**/z\n", "a/b/c/z", false, true},
        // Comments, escapes and white space.
        IgnoreCase{"#x\n", "#x", false, false}, IgnoreCase{"\\#x\n", "#x", false, true},
        IgnoreCase{"\\!x\n", "!x", false, true}, IgnoreCase{"x   \n", "x", false, true},
        IgnoreCase{"x\\ \n", "x ", false, true}, IgnoreCase{" x\n", "x", false, false},
        IgnoreCase{"x\r\n", "x", false, true},
        IgnoreCase{"\xEF\xBB\xBF"
                   "first\n",
                   "first", false, true},
        IgnoreCase{"dir\\/\n", "dir", true, true},
        // A line that does not compile is dropped alone; "a[" is literal.
        IgnoreCase{"[z-a]\n*.tmp\n", "x.tmp", false, true}, IgnoreCase{"a[\n", "a[", false, true},
        IgnoreCase{"**\n", "deep/file", false, true}));

TEST(IgnoreRulesTest, DeeperAndLaterSetsOverride) {
  IgnoreRuleList list{rule_set("", "*.tmp\n"), rule_set("sub", "!x.tmp\n")};
  EXPECT_FALSE(is_ignored_by_rules(list, "sub/x.tmp", false));
  EXPECT_TRUE(is_ignored_by_rules(list, "sub/y.tmp", false));
  EXPECT_TRUE(is_ignored_by_rules(list, "y.tmp", false));
  EXPECT_TRUE(is_ignored_by_rules(list, "x.tmp", false));
  // The deeper set matches relative to its own directory.
  IgnoreRuleList anchored{rule_set("sub", "/only\n")};
  EXPECT_TRUE(is_ignored_by_rules(anchored, "sub/only", false));
  EXPECT_FALSE(is_ignored_by_rules(anchored, "sub/deeper/only", false));
}

TEST(IgnoreRulesTest, UnusableFiles) {
  // Only an invalid line: unusable. With a comment besides it: usable.
  EXPECT_FALSE(parse_ignore_file("[z-a]\n").has_value());
  EXPECT_FALSE(parse_ignore_file("[z-a]").has_value());
  auto with_comment = parse_ignore_file("# comment\n[z-a]\n");
  ASSERT_TRUE(with_comment.has_value());
  EXPECT_TRUE(with_comment->empty());
  // Not UTF-8.
  EXPECT_FALSE(parse_ignore_file("a\xFF\n").has_value());
  // Empty and blank files are usable and hold nothing.
  EXPECT_TRUE(parse_ignore_file("").has_value());
  EXPECT_TRUE(parse_ignore_file(" \n\t\n").has_value());
  EXPECT_TRUE(parse_ignore_file("\xEF\xBB\xBF").has_value());
}

}  // namespace
}  // namespace zarim
