/*
 * Feeds literal porcelain text to the parser and compares the resulting fields, without running
 * git. The tables cover branch headers and refused paths, and single cases cover renames, cut
 * output and the exact JSON. Texts with NULs inside use the `s` suffix, because a plain literal
 * would end at the first one.
 */
#include "desktop/src/git/git_status.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim {
namespace {

using namespace std::string_literals;

// Forty hexadecimal digits, the form of a full SHA-1 name, so the parser keeps it as the head.
const std::string kHead(40, 'a');

// Pins the limits of the counts: 4294967295 is kept and one more gives 0, "+3" reads as 3, and
// "2x" or "-1" gives 0. A header alone adds no entry, so each status stays clean.
TEST(GitStatusHeader, BranchUpstreamAndTrackingCounts) {
  struct Case {
    std::string header;
    std::optional<std::string> branch;
    std::optional<std::string> upstream;
    std::uint32_t ahead;
    std::uint32_t behind;
  } cases[] = {
      {"## main...origin/main", "main", "origin/main", 0, 0},
      {"## main...origin/main [ahead 2, behind 1]", "main", "origin/main", 2, 1},
      {"## main...origin/main [gone]", "main", "origin/main", 0, 0},
      {"## topic", "topic", std::nullopt, 0, 0},
      {"## HEAD (no branch)", std::nullopt, std::nullopt, 0, 0},
      {"## No commits yet on main", "main", std::nullopt, 0, 0},
      {"## No commits yet on main...origin/main", "No commits yet on main", "origin/main", 0, 0},
      {"## main...origin/main [ahead 4294967295]", "main", "origin/main", 4294967295u, 0},
      {"## main...origin/main [ahead 4294967296, behind -1]", "main", "origin/main", 0, 0},
      {"## main...origin/main [ahead +3, behind 2x]", "main", "origin/main", 3, 0},
      {"## main...origin/main [behind 5] [ahead 9]", "main", "origin/main", 0, 5},
  };
  for (const auto& c : cases) {
    // Appends the NUL as a char; as the literal "\0" it would append nothing.
    GitStatus status = parse_git_status_porcelain(c.header + '\0', kHead);
    EXPECT_EQ(status.branch, c.branch) << c.header;
    EXPECT_EQ(status.upstream, c.upstream) << c.header;
    EXPECT_EQ(status.ahead, c.ahead) << c.header;
    EXPECT_EQ(status.behind, c.behind) << c.header;
    EXPECT_TRUE(status.clean) << c.header;
    EXPECT_EQ(status.head, kHead) << c.header;
  }
}

// A path that is refused still makes the status unclean, though no entry shows it. In the rename
// from .env the source record is consumed with its rename, so " M b.txt" after it is read in step:
// one entry, one omitted.
TEST(GitStatusEntries, RefusedPathsAreCountedNotReported) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t entries;
    std::uint64_t omitted;
  } cases[] = {
      {"a modified file", " M src/a.rs\0"s, 1, 0},
      {"an untracked .env", "?? .env\0"s, 0, 1},
      {"a file inside .ssh", " M home/.ssh/config\0"s, 0, 1},
      {"a rename from a sensitive path", "R  new.txt\0.env\0 M b.txt\0"s, 1, 1},
      {"a rename without its source", "R  new.txt\0"s, 0, 1},
      {"a rename whose source is empty", "R  new.txt\0\0"s, 0, 1},
      {"records shorter than three bytes", "ab\0 M a\0"s, 1, 0},
      {"a traversal", "?? ../x\0"s, 0, 1},
  };
  for (const auto& c : cases) {
    GitStatus status = parse_git_status_porcelain(c.text, std::nullopt);
    EXPECT_EQ(status.entries.size(), c.entries) << c.name;
    EXPECT_EQ(status.sensitive_paths_omitted, c.omitted) << c.name;
    // Records under three bytes add to neither number, so they have no effect on clean.
    EXPECT_EQ(status.clean, c.entries == 0 && c.omitted == 0) << c.name;
  }
}

// The path keeps its leading "./", as validation does not rewrite it, and the unused worktree
// column stays a space instead of becoming empty.
TEST(GitStatusEntries, ARenameKeepsBothPathsAsPrinted) {
  GitStatus status = parse_git_status_porcelain("## main\0R  ./new.txt\0old.txt\0"s, std::nullopt);
  ASSERT_EQ(status.entries.size(), 1u);
  const auto& e = status.entries[0];
  EXPECT_EQ(e.index_status, "R");
  EXPECT_EQ(e.worktree_status, " ");
  EXPECT_EQ(e.path, "./new.txt");
  EXPECT_EQ(e.original_path, "old.txt");
  EXPECT_FALSE(status.head.has_value());
}

TEST(GitStatusEntries, OutputCutAtItsCapIsNeverClean) {
  // The last record is what the cap cut: "src/lo" must not stand for a path.
  GitStatus cut = parse_git_status_porcelain("## main\0 M a.txt\0 M src/lo"s, std::nullopt, true);
  // Of three pieces the last is dropped and counted, the header makes no entry, and " M a.txt"
  // remains.
  ASSERT_EQ(cut.entries.size(), 1u);
  EXPECT_EQ(cut.entries[0].path, "a.txt");
  EXPECT_EQ(cut.sensitive_paths_omitted, 1u);
  EXPECT_FALSE(cut.clean);

  // A rename whose source was cut loses the entry as well.
  GitStatus rename = parse_git_status_porcelain("R  new.txt\0ol"s, std::nullopt, true);
  EXPECT_TRUE(rename.entries.empty());
  // Counted twice: once for the dropped piece "ol", and once for the rename, which then has no
  // record after it to serve as its source.
  EXPECT_EQ(rename.sensitive_paths_omitted, 2u);

  // Output withheld for a secret.
  GitStatus withheld = parse_git_status_porcelain("[REDACTED]", std::nullopt, true);
  // Without a NUL the whole text is one piece, so dropping the last leaves nothing to parse and
  // the count of one keeps the status from being clean.
  EXPECT_TRUE(withheld.entries.empty());
  EXPECT_EQ(withheld.sensitive_paths_omitted, 1u);
  EXPECT_FALSE(withheld.clean);
}

// Compares the whole dump, so a change in member order fails too. The detached header gives a null
// branch, and the missing head leaves no member at all.
TEST(GitStatusJson, MembersInOrderWithAbsentOnesLeftOut) {
  GitStatus status = parse_git_status_porcelain("## HEAD (no branch)\0?? a.txt\0"s, std::nullopt);
  EXPECT_EQ(json_dump(git_status_json(status)),
            R"({"branch":null,"upstream":null,"ahead":0,"behind":0,"clean":false,"entries":[)"
            R"({"indexStatus":"?","worktreeStatus":"?","path":"a.txt"}],"sensitivePathsOmitted":0})");
}

}  // namespace
}  // namespace zarim
