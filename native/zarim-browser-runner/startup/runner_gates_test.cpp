/*
 * Tests the startup gates through injected environment lookups, literal home paths and real
 * temporary files. The file-based cases create their own directory under "/tmp" and remove it at
 * the end, so that directory must be writable where the tests run. Two results depend on the
 * machine: the launcher rule on whether the tests run as root, and the version check on the WebKit
 * library present.
 */
#include "native/zarim-browser-runner/startup/runner_gates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace zarim::browser_runner {
namespace {

namespace fs = std::filesystem;

TEST(RunnerGates, EnvironmentVariablesMustBeExactlyOne) {
  struct Case {
    const char* supervised;
    const char* sandboxed;
    bool passes;
  };
  const Case cases[] = {
      {"1", "1", true},     {nullptr, "1", false}, {"1", nullptr, false}, {"true", "1", false},
      {"01", "1", false},   {"1 ", "1", false},    {"1", "\xff", false},  {"", "1", false},
  };
  for (const auto& c : cases) {
    // The lookup captures the loop's case by reference, which holds because the gate calls it
    // before the iteration ends. Any name other than the first variable gets the second value.
    const GetEnv env = [&](const char* name) -> const char* {
      return std::string(name) == "ZARIM_BROWSER_SUPERVISED" ? c.supervised : c.sandboxed;
    };
    EXPECT_EQ(environment_gate_passes(env), c.passes) << (c.supervised ? c.supervised : "(none)");
  }
}

TEST(RunnerGates, HomeMustEndInTheSandboxDirectory) {
  const std::string sandbox = "zarim-browser-sandbox-0123456789abcdef0123456789abcdef";
  struct Case {
    std::string home;
    bool passes;
  };
  // Trailing slashes and "." components are skipped, so "/./" after the sandbox name still passes,
  // but ".." fails outright instead of being resolved.
  const Case cases[] = {
      {"/tmp/" + sandbox, true},
      {"/tmp/" + sandbox + "/", true},
      {"/tmp/" + sandbox + "/./", true},
      {"/tmp/zarim-browser-sandbox-", true},  // 22 bytes
      {"/tmp/zarim-browser-sandbox", false},  // 21 bytes, no final hyphen
      {"/tmp/" + sandbox + "/inner", false},
      {"/tmp/" + sandbox + "/..", false},
      {"tmp/" + sandbox, false},
      {"", false},
      {"/", false},
      {"/tmp/zarim-browser-sandbox-\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(home_gate_passes(c.home.c_str()), c.passes) << c.home;
  EXPECT_FALSE(home_gate_passes(nullptr));
}

TEST(RunnerGates, UnconfinedTheSandboxSelfTestFails) {
  // Outside the launcher "/tmp" is writable, whatever the proof's state.
  char pattern[] = "/tmp/zarim-browser-sandbox-XXXXXX";
  // mkdtemp rewrites the X characters in place, so pattern must be a mutable array and afterwards
  // holds the real path.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  // The proof file exists and is writable here, which leaves the writable "/tmp" as the reason for
  // the failure.
  std::ofstream(std::string(pattern) + "/runtime-proof") << "";
  EXPECT_FALSE(sandbox_self_test_passes(pattern));
  EXPECT_FALSE(sandbox_self_test_passes("/nonexistent/zarim-browser-sandbox-x"));
  fs::remove_all(pattern);
}

TEST(RunnerGates, LauncherFileRule) {
  char pattern[] = "/tmp/zarim-launcher-rule-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir(pattern);
  const fs::path file = dir / "zarim-sandbox-exec";
  std::ofstream(file) << "#!/bin/sh\n";
  // The mode is set explicitly because the one given at creation depends on the umask.
  fs::permissions(file, fs::perms(0755));
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(launcher_file_trusted(file.string()), root);  // owned by uid 0 only when we are root
  // Under root the owner condition holds, so 0775 and 0757 show the group and other write bits
  // each being refused alone.
  fs::permissions(file, fs::perms(0775));
  EXPECT_FALSE(launcher_file_trusted(file.string()));
  fs::permissions(file, fs::perms(0757));
  EXPECT_FALSE(launcher_file_trusted(file.string()));
  // The accepted mode comes back first, so that the link is refused for being a link and not for
  // its target's mode.
  fs::permissions(file, fs::perms(0755));
  fs::create_symlink(file, dir / "link");
  EXPECT_FALSE(launcher_file_trusted((dir / "link").string()));
  EXPECT_FALSE(launcher_file_trusted((dir / "missing").string()));
  EXPECT_FALSE(launcher_file_trusted(dir.string()));
  fs::remove_all(dir);
}

TEST(RunnerGates, WebKitVersionText) {
  EXPECT_EQ(checked_webkit_version("2.50.6"), "2.50.6");
  EXPECT_EQ(checked_webkit_version("620.1.16 (beta_1-x)"), "620.1.16 (beta_1-x)");
  EXPECT_FALSE(checked_webkit_version(""));
  // The limit lies between these two: 64 characters are accepted and 65 are not.
  EXPECT_FALSE(checked_webkit_version(std::string(65, '1')));
  EXPECT_TRUE(checked_webkit_version(std::string(64, '1')));
  EXPECT_FALSE(checked_webkit_version("beta"));
  EXPECT_FALSE(checked_webkit_version("2.50/6"));
  const auto version = read_webkit_version();
  ASSERT_TRUE(version);
  EXPECT_EQ(version->front(), '2');
}

}  // namespace
}  // namespace zarim::browser_runner
