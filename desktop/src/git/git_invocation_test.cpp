#include "desktop/src/git/git_invocation.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace zarim {
namespace {

TEST(GitPath, LiteralSafePathsAreNormalisedAndOthersRefused) {
  struct Case {
    std::string text;
    std::string expected;  // normalised path, or the error code
  } cases[] = {
      {"./src/main.rs", "src/main.rs"},
      {"src//a.txt", "src/a.txt"},
      {"", "invalid_relative_path"},
      {"  ", "invalid_relative_path"},
      {"/etc/passwd", "absolute_path_rejected"},
      {"../outside", "path_traversal_rejected"},
      {"src/../../x", "path_traversal_rejected"},
      {".env", "sensitive_path_rejected"},
      {"config/.env", "sensitive_path_rejected"},
      {".git/config", "sensitive_path_rejected"},
      {"home/.ssh/id_ed25519", "sensitive_path_rejected"},
      {":(glob)*.rs", "git_pathspec_rejected"},
      {"./:!x", "git_pathspec_rejected"},
      {"a:b", "a:b"},
  };
  for (const auto& c : cases) {
    auto path = validate_git_path(c.text);
    EXPECT_EQ(path.ok() ? *path : path.error().code, c.expected) << c.text;
  }
}

ProcessOutcome exited(int code, std::string out = {}, bool truncated = false) {
  ProcessOutcome outcome;
  outcome.wait_status = code << 8;  // W_EXITCODE
  outcome.stdout_text = std::move(out);
  outcome.stdout_truncated = truncated;
  return outcome;
}

std::string listing(std::size_t count, std::size_t width = 0) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += std::string(width, 'a') + std::to_string(i) + '\0';
  return out;
}

TEST(GitPathListing, EveryPathIsValidatedAndTheListIsBounded) {
  struct Case {
    std::string name;
    ProcessOutcome outcome;
    std::string expected;  // path count, or the error code
  } cases[] = {
      {"empty", exited(0), "0"},
      {"two, empty pieces skipped", exited(0, std::string("a\0\0b/c\0", 7)), "2"},
      {"exactly 4096", exited(0, listing(4096)), "4096"},
      {"524288 characters at most", exited(0, listing(52, 9990)), "52"},
      {"4097", exited(0, listing(4097)), "git_path_preflight_too_large"},
      {"cut at the cap", exited(0, "a\0b", true), "git_path_preflight_too_large"},
      {"over 524288 characters", exited(0, listing(53, 9990)),
       "git_path_preflight_too_large"},
      {"one .env", exited(0, std::string("a\0.env\0", 7)), "sensitive_path_rejected"},
      {"inside .git", exited(0, std::string(".git/HEAD\0", 10)), "sensitive_path_rejected"},
      {"pathspec magic", exited(0, std::string(":x\0", 3)), "git_pathspec_rejected"},
      {"failed", exited(128), "git_path_preflight_failed"},
  };
  for (const auto& c : cases) {
    auto paths = validate_git_listing(c.outcome);
    EXPECT_EQ(paths.ok() ? std::to_string(paths->size()) : paths.error().code, c.expected) << c.name;
  }
  ProcessOutcome timed_out = exited(0);
  timed_out.timed_out = true;
  timed_out.wait_status = 9;  // killed
  EXPECT_EQ(validate_git_listing(timed_out).error().code, "git_path_preflight_timeout");
}

TEST(GitOutcome, TimeOutComesBeforeExitAndFailuresCarryStandardError) {
  ProcessOutcome killed;
  killed.timed_out = true;
  killed.wait_status = 9;
  auto timeout = check_git_outcome("git diff", killed);
  EXPECT_EQ(timeout.error().code, "git_timeout");
  EXPECT_EQ(timeout.error().message, "git diff exceeded its time limit.");
  EXPECT_FALSE(timeout.error().details.has_value());

  ProcessOutcome failed = exited(128);
  failed.stderr_text = "fatal: bad revision\n";
  auto error = check_git_outcome("git status", failed);
  EXPECT_EQ(error.error().code, "git_failed");
  EXPECT_EQ(error.error().message, "git status failed.");
  EXPECT_EQ(*error.error().details,
            (Json{{"exitCode", 128}, {"stderr", "fatal: bad revision\n"}, {"stderrTruncated", false}}));

  ProcessOutcome signalled;
  signalled.wait_status = 9;
  EXPECT_EQ((*check_git_outcome("git log", signalled).error().details)["exitCode"], Json());
  ProcessOutcome lost;  // waiting failed
  EXPECT_EQ(check_git_outcome("git log", lost).error().code, "git_failed");
  EXPECT_TRUE(check_git_outcome("git log", exited(0)).ok());
}

TEST(GitOutcome, OnlyGitsMessagesAboutItsArgumentsReachTheReply) {
  const std::string withheld = "Git's message was withheld: it may quote a file of the repository's choosing.";
  struct Case {
    std::string name;
    std::string stderr_text;
    bool kept;
  } cases[] = {
      {"nothing", "", true},
      {"a path not in the commit", "fatal: no such path b.txt in 9f605711b04a27394fcd98031ba2db8a3ef5a48f\n", true},
      {"a range past the end", "fatal: file a.txt has only 2 lines\n", true},
      {"no commit yet", "fatal: your current branch 'main' does not have any commits yet\n", true},
      {"an unknown revision",
       "fatal: ambiguous argument 'x': unknown revision or path not in the working tree.\n"
       "Use '--' to separate paths from revisions, like this:\n"
       "'git <command> [<revision>...] -- [<file>...]'\n",
       true},
      {"a line of an ignore-revs file", "fatal: invalid object name: TOKEN=1\n", false},
      {"a known line after a quoted one", "error: bad graft data: x\nfatal: bad revision\n", false},
      {"a known line with more after it", "fatal: bad revision 'HEAD' TOKEN=1\n", false},
      {"longer than any known message", "fatal: bad revision\n" + std::string(5000, '\n'), false},
  };
  for (const auto& c : cases) {
    GitReplyStderr reply = git_stderr_for_reply(c.stderr_text);
    EXPECT_EQ(reply.text, c.kept ? c.stderr_text : withheld) << c.name;
    EXPECT_EQ(reply.withheld, !c.kept) << c.name;
  }
  ProcessOutcome failed = exited(128);
  failed.stderr_text = "fatal: invalid object name: TOKEN=1\n";
  EXPECT_EQ(*check_git_outcome("git inspect", failed).error().details,
            (Json{{"exitCode", 128}, {"stderr", withheld}, {"stderrTruncated", true}}));
}

TEST(GitConfiguration, EveryNamedDriverOfTheListingIsSwitchedOff) {
  using namespace std::string_literals;
  const std::string listing =
      "user.name\0filter.lfs.clean\0filter.a=b.smudge\0filter.x.y.process\0filter.lfs.required\0"
      "diff.pdf.textconv\0diff.pdf.command\0diff.pdf.xfuncname\0diff.external\0protocol.ext.allow\0"
      "credential.https://example.invalid.helper\0alias.st\0include.path\0remote.origin.uploadpack\0"
      "remote.origin.url\0"s;
  GitConfigEntries expected = git_config_overrides();
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"filter.lfs.clean", ""},
           {"filter.a=b.smudge", ""},
           {"filter.x.y.process", ""},
           {"filter.lfs.required", "false"},
           {"diff.pdf.textconv", ""},
           {"diff.pdf.command", ""},
           {"protocol.ext.allow", "never"},
           {"credential.https://example.invalid.helper", ""},
           {"remote.origin.uploadpack", "/var/empty/zarim-code-program-disabled"}}) {
    expected.emplace_back(key, value);
  }
  EXPECT_EQ(*git_run_config(listing), expected);
  EXPECT_EQ(*git_run_config(""), git_config_overrides());
  EXPECT_TRUE(git_run_reads_named_drivers({"diff", "--name-only"}));
  EXPECT_TRUE(git_run_reads_named_drivers({"blame"}));
  EXPECT_FALSE(git_run_reads_named_drivers({"rev-parse", "HEAD"}));
}

TEST(GitConfiguration, MoreNamedKeysThanARepositoryNeedsRefuseTheCommand) {
  auto keys = [](std::size_t named, std::size_t other) {
    std::string listing;
    for (std::size_t i = 0; i < other; ++i) listing += "alias.a" + std::to_string(i) + '\0';
    for (std::size_t i = 0; i < named; ++i) listing += "filter.f" + std::to_string(i) + ".clean" + '\0';
    return listing;
  };
  auto at_cap = git_run_config(keys(kGitMaxNamedKeys, 0));
  ASSERT_TRUE(at_cap.ok());
  EXPECT_EQ(at_cap->size(), git_config_overrides().size() + kGitMaxNamedKeys);
  // Keys that name nothing to switch off (aliases never replace the built-in
  // commands run here) cost nothing.
  auto aliases = git_run_config(keys(0, 94000));
  ASSERT_TRUE(aliases.ok());
  EXPECT_EQ(aliases->size(), git_config_overrides().size());
  auto over = git_run_config(keys(kGitMaxNamedKeys + 1, 0));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().code, "git_repository_required");
}

TEST(GitWorkspaceBoundary, ComparesWholeComponents) {
  EXPECT_TRUE(require_path_within_workspace("/a/b", "/a/b").ok());
  EXPECT_TRUE(require_path_within_workspace("/a/b", "/a/b/c").ok());
  auto escaped = require_path_within_workspace("/a/b", "/a/bc");
  EXPECT_EQ(escaped.error().code, "workspace_boundary_rejected");
  EXPECT_EQ(escaped.error().message, "The resolved path escapes the opened workspace.");
  EXPECT_FALSE(require_path_within_workspace("/a/b", "/a").ok());
}

}  // namespace
}  // namespace zarim
