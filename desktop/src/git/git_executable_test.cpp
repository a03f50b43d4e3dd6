/*
 * Drives GitExecutable and its two answer checks with locators that return canned output, while
 * the paths they name are looked up on the real file system. The accepted cases therefore depend
 * on the machine's own /usr/bin/git and /usr/lib/git-core passing the ownership and mode checks.
 * Refused cases use malformed text, missing paths, system paths of the wrong kind, or files made
 * beside a scratch repository. Call counters and a changeable answer show when the slot is used
 * and when the locator runs again.
 */
#include "desktop/src/git/git_executable.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "desktop/src/git/testing/git_test_repository.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// The lambda copies the answer and the pointer, so the counter it points to must outlive the
// locator. A null pointer means the calls are not counted.
GitLocator answering(std::optional<int> exit_code, std::string output, int* calls = nullptr) {
  return [=] {
    if (calls) ++*calls;
    return Result<GitLocatorAnswer>(GitLocatorAnswer{exit_code, output});
  };
}

// These must match the texts in git_executable.cpp word for word, since the cases below tell the
// refusing step by its message.
constexpr const char* kBounded = "Apple developer tools did not provide a bounded macOS Git executable.";
constexpr const char* kInvalid = "Apple developer tools returned an invalid macOS Git path.";
constexpr const char* kRelative = "Apple developer tools returned a non-absolute macOS Git path.";
constexpr const char* kUnresolved = "The macOS Git executable could not be resolved.";
constexpr const char* kChecks = "The macOS Git executable failed its native ownership and permission checks.";

TEST(GitExecutable, EachRefusedAnswerGivesItsMessageAndLeavesTheSlotEmpty) {
  testing::GitTestRepository scratch;  // a private directory for the odd programs
  // The mode is set by chmod after the file is written, because the umask could strip the group's
  // write bit at creation.
  const fs::path group_writable = scratch.parent() / "group-writable-git";
  std::ofstream(group_writable) << "#!/bin/sh\n";
  ::chmod(group_writable.c_str(), 0775);
  const fs::path not_executable = scratch.parent() / "plain-git";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  ::chmod(not_executable.c_str(), 0644);
  // Run as root, the files belong to uid 0 and only their mode bits can refuse them. For another
  // user the owner check already fails, with the same message.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(group_writable.c_str(), 0, 0), 0);
    ASSERT_EQ(::chown(not_executable.c_str(), 0, 0), 0);
  }
  // Each row passes the checks that come before the one it aims at. The long path is 1 + 4096 =
  // 4097 bytes, one over the limit; the blank row is three bytes long, so it passes the size check
  // and becomes empty only when trimmed.
  struct Case {
    std::string name;
    std::optional<int> exit_code;
    std::string output;
    const char* message;
  } cases[] = {
      {"a failing locator", 1, "/usr/bin/git\n", kBounded},
      {"a signal", std::nullopt, "/usr/bin/git\n", kBounded},
      {"nothing printed", 0, "", kBounded},
      {"more than 4096 bytes", 0, "/" + std::string(4096, 'a'), kBounded},
      {"two lines", 0, "/usr/bin/git\n/usr/bin/git\n", kInvalid},
      {"a carriage return inside", 0, "/usr/bin/git\r/x", kInvalid},
      {"blank", 0, " \n\t", kInvalid},
      {"not UTF-8", 0, "/usr/bin/\xff", kInvalid},
      {"a relative path", 0, "usr/bin/git\n", kRelative},
      {"a missing file", 0, "/nonexistent/zarim/git\n", kUnresolved},
      {"a directory", 0, "/usr/bin\n", kChecks},
      {"a group-writable file", 0, group_writable.string(), kChecks},
      {"a file without execute bits", 0, not_executable.string(), kChecks},
  };
  for (const auto& c : cases) {
    GitExecutable git(answering(c.exit_code, c.output));
    auto resolved = git.resolve();
    ASSERT_FALSE(resolved.ok()) << c.name;
    EXPECT_EQ(resolved.error().code, "git_unavailable") << c.name;
    EXPECT_EQ(resolved.error().message, c.message) << c.name;
    EXPECT_FALSE(git.stored().has_value()) << c.name;
  }
}

TEST(GitExecutable, ALocatorThatCannotRunGivesItsMessage) {
  // The locator's own code and message must not reach the caller; resolve() puts its fixed text in
  // their place.
  GitExecutable git([] { return Result<GitLocatorAnswer>(new_api_error("spawn", "x")); });
  auto resolved = git.resolve();
  ASSERT_FALSE(resolved.ok());
  EXPECT_EQ(resolved.error().message, "Apple developer tools could not resolve the macOS Git executable.");
}

TEST(GitExecutable, TheFirstGoodAnswerFillsTheSlotForGood) {
  if (::geteuid() != 0 && fs::status(fs::canonical("/usr/bin/git")).type() != fs::file_type::regular) {
    GTEST_SKIP();
  }
  int calls = 0;
  // The leading blanks and the newline are trimmed before the check for an absolute path, so this
  // answer is accepted.
  GitExecutable git(answering(0, "  /usr/bin/git\n", &calls));
  auto first = git.resolve();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(*first, fs::canonical("/usr/bin/git"));
  EXPECT_EQ(git.stored(), *first);
  auto second = git.resolve();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  // The second resolve() was served from the slot, so the locator ran only once.
  EXPECT_EQ(calls, 1);
}

TEST(GitExecutable, AFailedResolutionIsTriedAgain) {
  int calls = 0;
  std::string answer = "relative\n";
  // Captured by reference, so changing the string below changes what the next locator call
  // returns.
  GitExecutable git([&] {
    ++calls;
    return Result<GitLocatorAnswer>(GitLocatorAnswer{0, answer});
  });
  EXPECT_FALSE(git.resolve().ok());
  answer = "/usr/bin/git\n";
  EXPECT_TRUE(git.resolve().ok());
  // The refused first answer left the slot empty, which is why the second resolve() had to call
  // the locator again.
  EXPECT_EQ(calls, 2);
}

TEST(GitExecutable, ALinkIsResolvedBeforeItsTargetIsChecked) {
  testing::GitTestRepository scratch;
  const fs::path link = scratch.parent() / "git-link";
  // The link itself is not a regular file, so this passes only because the path is resolved before
  // lstat looks at it; the stored path is the target, not the link.
  fs::create_symlink("/usr/bin/git", link);
  GitExecutable git(answering(0, link.string() + "\n"));
  auto resolved = git.resolve();
  ASSERT_TRUE(resolved.ok()) << resolved.error().message;
  EXPECT_EQ(*resolved, fs::canonical("/usr/bin/git"));
}

TEST(GitExecutable, ItsExecPathIsAskedOnceAndMustBeAProtectedFolder) {
  GitExecutable git(answering(0, "/usr/bin/git\n"));
  EXPECT_FALSE(git.exec_path().has_value());  // nothing resolved yet
  ASSERT_TRUE(git.resolve().ok());
  auto exec_path = git.exec_path();
  ASSERT_TRUE(exec_path.has_value());
  // This answer comes from running the machine's real git, so the expected folder holds only where
  // git is installed with that layout.
  EXPECT_EQ(*exec_path, fs::canonical("/usr/lib/git-core"));

  testing::GitTestRepository scratch;
  const fs::path writable = scratch.parent() / "exec";
  fs::create_directories(writable);
  // Mode 0777 leaves 022 under the mask, so the folder is refused whoever owns it.
  fs::permissions(writable, fs::perms::all);
  struct Case {
    std::string printed;
    bool accepted;
  } cases[] = {
      {"/usr/lib/git-core\n", true},
      {"  /usr/lib/git-core  ", true},
      {"", false},
      {"usr/lib/git-core\n", false},
      {"/usr/lib/git-core\n/tmp\n", false},
      {"/nonexistent/git-core\n", false},
      {"/usr/bin/git\n", false},  // not a folder
      {writable.string() + "\n", false},
      {std::string(5000, '/'), false},
  };
  // The row of 5000 slashes would resolve to the root folder, so it is the 4096-byte bound that
  // must refuse it.
  for (const auto& c : cases) {
    EXPECT_EQ(check_git_exec_path_answer(c.printed).has_value(), c.accepted) << c.printed;
  }
  // A stand-in is never asked.
  EXPECT_FALSE(GitExecutable::preset("/nonexistent/git")->exec_path().has_value());
  // The given folder comes back unchecked: it need not exist, and the program is not started.
  EXPECT_EQ(GitExecutable::preset("/nonexistent/git", "/x")->exec_path(), fs::path("/x"));
}

}  // namespace
}  // namespace zarim
