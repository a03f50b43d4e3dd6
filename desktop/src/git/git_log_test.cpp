#include "desktop/src/git/git_log.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim {
namespace {

const std::string kHash = "0123456789abcdef0123456789ABCDEF01234567";

std::string record(const std::string& subject, const std::string& name = "Ann", const std::string& hash = kHash,
                   const std::string& short_hash = "0123456") {
  return hash + "\x1f" + short_hash + "\x1f" + name + "\x1f" "a@x\x1f" "2026-01-02T03:04:05+01:00\x1f" + subject + "\x1e";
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

TEST(GitLogParser, ARecordWhoseHashIsNoCommitNameIsDropped) {
  struct Case {
    std::string hash;
    std::string short_hash;
    bool kept;
  } cases[] = {
      {kHash, "0123456", true},
      {std::string(64, 'f'), std::string(64, 'f'), true},
      {std::string(39, 'a'), "aaaa", false},
      {std::string(40, 'g'), "gggg", false},
      {std::string("0\0" "1\0" "2\0" "3\0", 8) + std::string(32, '0'), "0123", false},  // UTF-16LE digits
      {kHash, "", false},
      {kHash, "01x3", false},
      {kHash, std::string(41, '0'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_git_log(record("s", "Ann", c.hash, c.short_hash)).size(), c.kept ? 1u : 0u) << c.hash;
  }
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
