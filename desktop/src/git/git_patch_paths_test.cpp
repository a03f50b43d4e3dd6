#include "desktop/src/git/git_patch_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/src/git/testing/git_test_repository.h"

namespace zarim {
namespace {

TEST(GitPatchPaths, EveryFileHeaderAndNothingElse) {
  struct Case {
    const char* name;
    std::string patch;
    bool truncated;
    std::vector<std::string> paths;  // empty with `refused`
    bool refused;
  } cases[] = {
      {"two files", "commit 1\ndiff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1 +1 @@\n-a\n+b\n"
                    "diff --git a/src/b c.rs b/src/b c.rs\nnew file mode 100644\n",
       false, {"a.txt", "src/b c.rs"}, false},
      {"quoted names",
       "diff --git \"a/t\\tab\" \"b/t\\tab\"\n"
       "diff --git \"a/\\303\\251\\\"\\\\\" \"b/\\303\\251\\\"\\\\\"\n",
       false, {"t\tab", "\xc3\xa9\"\\"}, false},
      {"combined headers", "diff --cc c.txt\ndiff --combined \"d\\nx\"\n", false, {"c.txt", "d\nx"}, false},
      {"lines that only look like headers",
       "diff --git a/a b/a\n+diff --git a/.env b/.env\n diff --git a/.env b/.env\n", false, {"a"}, false},
      {"a header cut short", "diff --git a/a b/a\n+x\ndiff --git a/.en", true, {"a"}, false},
      {"a last line kept when whole", "diff --git a/a b/a\ndiff --git a/b b/b", false, {"a", "b"}, false},
      {"no patch", "commit 1\nsubject diff --git a/.env b/.env\n", false, {}, false},
      {"two sides", "diff --git a/a b/b\n", false, {}, true},
      {"a quoted and a plain side", "diff --git \"a/a\" b/a\n", false, {}, true},
      {"an unended quote", "diff --git \"a/a\" \"b/a\n", false, {}, true},
      {"a bad escape", "diff --git \"a/\\9\" \"b/\\9\"\n", false, {}, true},
      {"another header", "diff -r a b\n", false, {}, true},
  };
  for (const auto& c : cases) {
    auto paths = git_patch_paths(c.patch, c.truncated);
    if (c.refused) {
      ASSERT_FALSE(paths.ok()) << c.name;
      EXPECT_EQ(paths.error().code, "git_path_preflight_failed") << c.name;
    } else {
      ASSERT_TRUE(paths.ok()) << c.name;
      EXPECT_EQ(*paths, c.paths) << c.name;
    }
  }
}

TEST(GitPatchPaths, OnlyListedFilesPass) {
  const std::string patch = "diff --git a/sub b/sub\ndeleted file mode 100644\ndiff --git a/sub/.env b/sub/.env\n";
  EXPECT_TRUE(require_listed_patch_paths(patch, false, {"sub", "sub/.env", "x"}).ok());
  auto widened = require_listed_patch_paths(patch, false, {"sub"});
  ASSERT_FALSE(widened.ok());
  EXPECT_EQ(widened.error().code, "git_path_preflight_failed");
  EXPECT_EQ(widened.error().message, "Git paths could not be inspected safely.");
  EXPECT_TRUE(require_listed_patch_paths("commit 1\n", false, {}).ok());
}

// Names git quotes, as git itself writes them.
TEST(GitPatchPaths, ReadsGitsOwnQuoting) {
  testing::GitTestRepository repo;
  const std::vector<std::string> names = {"plain.txt", "sp ace.txt", "tab\there.txt", "quote\"d.txt",
                                          "back\\slash.txt", "\xc3\xa9t\xc3\xa9.txt", "line\nbreak.txt",
                                          "dir/ a b /c.txt"};
  for (const auto& name : names) {
    const std::filesystem::path file = repo.path() / name;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << name << "\n";
  }
  repo.git({"add", "--all"});
  repo.git({"commit", "--quiet", "-m", "names"});
  const std::string patch = repo.git({"-c", "core.quotePath=true", "show", "--no-renames", "--format=", "HEAD"});
  auto paths = git_patch_paths(patch, false);
  ASSERT_TRUE(paths.ok()) << patch;
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> shown = *paths;
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, expected) << patch;
}

}  // namespace
}  // namespace zarim
