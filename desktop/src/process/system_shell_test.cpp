/*
 * Checks the mapping between shell kinds and their wire names, and how a kind is resolved to a
 * canonical executable path. Resolution is tried against the machine's own shells, against
 * locations that do not exist, and against a small tree of files and links that the ShellTree
 * fixture builds anew for each test. Refusals are compared by code, message and details, so a
 * change of wording in the resolver shows up here.
 */
#include "desktop/src/process/system_shell.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zarim {
namespace {

namespace fs = std::filesystem;

TEST(ShellKind, WireNamesBothWays) {
  for (auto [kind, name] : {std::pair{ShellKind::kPowershell, "powershell"}, std::pair{ShellKind::kCmd, "cmd"},
                            std::pair{ShellKind::kZsh, "zsh"}, std::pair{ShellKind::kBash, "bash"}}) {
    EXPECT_EQ(shell_kind_wire_name(kind), name);
    EXPECT_EQ(shell_kind_from_wire(name), kind);
  }
  // Names match exactly: neither another shell nor a different case falls back to a near kind.
  EXPECT_EQ(shell_kind_from_wire("sh"), std::nullopt);
  EXPECT_EQ(shell_kind_from_wire("Bash"), std::nullopt);
}

TEST(ResolveSystemShell, TheMachinesShellsResolveUnderUsrBin) {
  for (ShellKind kind : {ShellKind::kZsh, ShellKind::kBash}) {
    auto path = resolve_system_shell(kind);
    ASSERT_TRUE(path.ok()) << path.error().message;
    // Both sides are canonical, so where /bin is a link to /usr/bin the expected path lies under
    // /usr/bin.
    EXPECT_EQ(*path, fs::canonical(kind == ShellKind::kZsh ? "/bin/zsh" : "/bin/bash"));
  }
}

TEST(ResolveSystemShell, WindowsShellsAreRefusedBeforeAnyFileIsExamined) {
  // A lookup here could only fail, so the unsupported code shows that the kind was judged first.
  SystemShellLocations nowhere{"/nonexistent/zsh", "/nonexistent/bash", {"/nonexistent"}};
  for (auto [kind, name] : {std::pair{ShellKind::kPowershell, "powershell"}, std::pair{ShellKind::kCmd, "cmd"}}) {
    auto r = resolve_system_shell(kind, nowhere);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, "system_shell_unsupported");
    EXPECT_EQ(r.error().message, "PowerShell and cmd are enabled only in the Windows build.");
    EXPECT_EQ(*r.error().details, (Json{{"shell", name}}));
  }
}

class ShellTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-shells-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // Results are compared with paths under root_, so root_ itself must hold no link, even if /tmp
    // is one.
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "elsewhere");
    std::ofstream(root_ / "bin" / "zsh-real") << "#!";
    std::ofstream(root_ / "elsewhere" / "bash-real") << "#!";
    fs::create_symlink(root_ / "bin" / "zsh-real", root_ / "bin" / "zsh");
    fs::create_symlink(root_ / "elsewhere" / "bash-real", root_ / "bin" / "bash");
    fs::create_directory(root_ / "bin" / "dir-shell");
  }
  void TearDown() override { fs::remove_all(root_); }

  SystemShellLocations where(const std::string& zsh, const std::string& bash) const {
    // Only bin is a trusted directory; bin/bash therefore has a trusted name but a target outside,
    // in elsewhere.
    return {root_ / "bin" / zsh, root_ / "bin" / bash, {root_ / "bin"}};
  }
  fs::path root_;
};

TEST_F(ShellTree, ALinkInsideTheTrustedDirectoryResolvesToItsFile) {
  auto r = resolve_system_shell(ShellKind::kZsh, where("zsh", "bash"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, root_ / "bin" / "zsh-real");
}

TEST_F(ShellTree, RefusalsOfTheCandidate) {
  const std::string untrusted = "The selected macOS shell did not resolve to a trusted system executable.";
  struct Case {
    std::string name;
    std::string bash;
    std::string message;
  };
  const Case cases[] = {
      {"link leading outside", "bash", untrusted},
      {"a directory", "dir-shell", untrusted},
      {"missing", "missing", "The selected macOS system shell is unavailable: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // zsh stays a good link throughout, so each refusal depends on the bash entry alone.
    auto r = resolve_system_shell(ShellKind::kBash, where("zsh", c.bash));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().code, "system_shell_unavailable") << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
    EXPECT_EQ(*r.error().details, (Json{{"shell", "bash"}})) << c.name;
  }
}

}  // namespace
}  // namespace zarim
