#include "desktop/src/git/git_log.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim {
namespace {

std::string record(const std::string& subject, const std::string& name = "Ann") {
  return "h1\x1fh\x1f" + name + "\x1f" "a@x\x1f" "2026-01-02T03:04:05+01:00\x1f" + subject + "\x1e";
}

TEST(GitLogParser, MalformedRecordsAreDroppedAndFieldsKeptAsPrinted) {
  const std::string text = record("first") + "\n" + record("has \x1f separator") + "\n" + record("third", "  Bo") +
                           "\n" + "not a record\x1e";
  auto commits = parse_git_log(text);
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].subject, "first");
  EXPECT_EQ(commits[0].authored_at, "2026-01-02T03:04:05+01:00");
  EXPECT_EQ(commits[1].subject, "third");
  EXPECT_EQ(commits[1].author_name, "  Bo");
  EXPECT_TRUE(parse_git_log("").empty());
  EXPECT_FALSE(parse_git_log_record("\r\n").has_value());
}

TEST(GitLogParser, OutputCutAtItsCapDropsTheCutRecord) {
  const std::string whole = record("first") + "\n" + record("a long subject");
  const std::string cut = whole.substr(0, whole.size() - 6);
  auto commits = parse_git_log(cut, true);
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_EQ(commits[0].subject, "first");
  EXPECT_TRUE(parse_git_log(record("x").substr(0, 10), true).empty());
  EXPECT_EQ(parse_git_log(whole, true).size(), 2u);
}

}  // namespace
}  // namespace zarim
