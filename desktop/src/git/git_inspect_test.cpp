/*
 * Checks that a worktree listing loses its paths and lock reasons, and that revisions and request
 * fields are refused unless they fit. Listings are literal text compared whole, so one extra or
 * missing line fails. No repository is set up: the inputs are all written out here.
 */
#include "desktop/src/git/git_inspect.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim {
namespace {

TEST(GitWorktreeSanitiser, NoPathAndNoReasonLeaves) {
  // The input mixes line endings on purpose: the first line ends in CRLF and the last, "bare", has
  // no newline, yet both must come out as ordinary lines.
  const std::string listing =
      "worktree /home/ann/secret-project\r\n"
      "HEAD 1111111111111111111111111111111111111111\n"
      "branch refs/heads/main\n"
      "\n"
      "worktree /tmp/linked\n"
      "HEAD 2222222222222222222222222222222222222222\n"
      "detached\n"
      "locked because /home/ann/usb is away\n"
      "prunable gitdir file points to non-existent location\n"
      "unknown-attribute /some/path\n"
      "\n"
      "worktree /srv/bare\n"
      "bare";
  // The first worktree becomes "current" and later ones "linked", whatever their paths. "locked"
  // and "prunable" lose their text, and an unknown attribute goes entirely.
  EXPECT_EQ(sanitize_worktree_list(listing, 20),
            "worktree current\n"
            "HEAD 1111111111111111111111111111111111111111\n"
            "branch refs/heads/main\n"
            "\n"
            "worktree linked\n"
            "HEAD 2222222222222222222222222222222222222222\n"
            "detached\n"
            "locked\n"
            "prunable\n"
            "\n"
            "worktree linked\n"
            "bare\n");
  // With a limit of 1 the first record keeps its closing blank line, though nothing follows it.
  EXPECT_EQ(sanitize_worktree_list(listing, 1),
            "worktree current\nHEAD 1111111111111111111111111111111111111111\nbranch refs/heads/main\n\n");
  // Lines before the first worktree, and a branch line outside refs/, are dropped.
  EXPECT_EQ(sanitize_worktree_list("HEAD 1\n\nworktree /a\nbranch /etc\nlocked\n", 5), "worktree current\nlocked\n");
  EXPECT_EQ(sanitize_worktree_list("", 5), "");
}

TEST(GitRevision, OnlyBoundedLiteralNames) {
  for (const std::string& ok : std::initializer_list<std::string>{"HEAD", "HEAD~1", "main", "origin/main", "v1.2.3", "a1b2c3", "HEAD^{tree}", "x@{1}",
                               "feature/a+b_c-d", std::string(128, 'a')}) {
    auto r = validate_git_revision(ok);
    // ASSERT, not EXPECT, because the next line dereferences the result, which holds no value on
    // failure.
    ASSERT_TRUE(r.ok()) << ok;
    EXPECT_EQ(*r, ok);
  }
  // 129 characters is one past the longest accepted name above, so the pair fixes the bound at
  // 128.
  for (const std::string& bad : std::initializer_list<std::string>{"", "-p", "--output=x", "HEAD:secret.txt", ".hidden", "/abs", "a b", "a\nb",
                                "a..b;rm", "caf\xc3\xa9", std::string(129, 'a')}) {
    auto r = validate_git_revision(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().code, "git_revision_rejected");
    EXPECT_EQ(r.error().message, "Git revision is not a bounded literal revision name.");
  }
}

TEST(GitInspectArguments, EachOperationTakesOnlyItsMembers) {
  using Op = GitInspectOperation;
  auto with = [](Op op, auto set) {
    GitInspectRequest r;
    r.operation = op;
    r.max_bytes = 1;  // taken by every operation
    set(r);
    return check_git_inspect_arguments(r).ok();
  };
  auto revision = [](GitInspectRequest& r) { r.revision = "HEAD"; };
  // Empty, zero and false values still count as given: presence decides, so an operation that
  // doesn't take the member refuses even these.
  auto path = [](GitInspectRequest& r) { r.path = ""; };
  auto lines = [](GitInspectRequest& r) { r.start_line = 0; r.end_line = 0; };
  auto remote = [](GitInspectRequest& r) { r.include_remote = false; };
  auto limit = [](GitInspectRequest& r) { r.limit = 0; };
  auto none = [](GitInspectRequest&) {};
  for (Op op : {Op::kShow, Op::kBlame, Op::kBranches, Op::kWorktrees}) EXPECT_TRUE(with(op, none));
  EXPECT_TRUE(with(Op::kShow, revision));
  EXPECT_TRUE(with(Op::kShow, path));
  EXPECT_FALSE(with(Op::kShow, lines));
  EXPECT_FALSE(with(Op::kShow, limit));
  EXPECT_TRUE(with(Op::kBlame, path));
  EXPECT_TRUE(with(Op::kBlame, lines));
  EXPECT_FALSE(with(Op::kBlame, revision));
  EXPECT_TRUE(with(Op::kBranches, remote));
  EXPECT_TRUE(with(Op::kBranches, limit));
  EXPECT_FALSE(with(Op::kBranches, path));
  EXPECT_TRUE(with(Op::kWorktrees, limit));
  EXPECT_FALSE(with(Op::kWorktrees, remote));
  EXPECT_FALSE(with(Op::kWorktrees, revision));
}

}  // namespace
}  // namespace zarim
