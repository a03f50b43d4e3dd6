// The runner foundation status as the page gets it, from the driver program
// linked into a directory of its own, beside the packaged runner as built,
// an altered copy of it, the runner without its signature, or nothing; and
// with the build's launcher, a copy the launcher check refuses, or none.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/browser_tools/testing/foundation_status_members.h"
#include "desktop/src/lib/json.h"
#include "desktop/tools/ipc_driver/testing/driver_process.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// Each case gets a directory holding a link to the driver, a runner in one state and a launcher in
// one state. The driver is started from there with a single status command, and its reply is
// compared with the values in the case's row. SetUp makes the parent directory that status()
// builds in, and TearDown removes it with everything the cases left.
enum class Runner { kPackaged, kAltered, kUnsigned, kAbsent };
// The group-writable launcher has the same bytes as the trusted one and differs by a single mode
// bit, 0775 against 0755. With kNone there is neither a file nor the environment setting that
// names it.
enum class Launcher { kTrusted, kGroupWritable, kNone };

class RunnerFoundationThroughDriver : public testing::DriverProcessTest {
 protected:
  void SetUp() override {
    DriverProcessTest::SetUp();
    // Beside the driver: a hard link needs the same file system.
    std::string pattern = (fs::path(ZARIM_IPC_DRIVER_PATH).parent_path() / "foundation-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in the string's own buffer, so pattern holds
    // the real directory only after this call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // For the hard links this removes only the names made here; the built driver and runner keep
    // their own.
    fs::remove_all(dir_);
    DriverProcessTest::TearDown();
  }

  Json status(Runner runner, Launcher launcher) {
    // The counter gives directories 1, 2, 3 and so on, because linking or copying onto a name left
    // by an earlier case would fail.
    const fs::path place = dir_ / std::to_string(++cases_);
    fs::create_directories(place);
    fs::create_hard_link(ZARIM_IPC_DRIVER_PATH, place / "zarim-ipc-driver");
    const fs::path packaged = ZARIM_BROWSER_RUNNER_PATH, runner_path = place / "zarim-browser-runner";
    switch (runner) {
      case Runner::kPackaged:
      case Runner::kUnsigned:
        // The link shares the packaged file's owner, mode and bytes, so the unsigned case differs
        // from the packaged one only by the absent .sig file.
        fs::create_hard_link(packaged, runner_path);
        if (runner == Runner::kPackaged) fs::copy_file(packaged.string() + ".sig", runner_path.string() + ".sig");
        break;
      case Runner::kAltered:
        // This must be a copy: the append below would reach the built runner itself through a hard
        // link.
        fs::copy_file(packaged, runner_path);
        fs::copy_file(packaged.string() + ".sig", runner_path.string() + ".sig");
        // One more byte is enough to change the digest, and the signature copied above was made
        // over the shorter file, so both facts turn false.
        std::ofstream(runner_path, std::ios::app | std::ios::binary) << '\0';
        break;
      case Runner::kAbsent:
        break;
    }
    std::string env;
    if (launcher != Launcher::kNone) {
      fs::path path = place / "zarim-sandbox-exec";
      fs::copy_file(ZARIM_SANDBOX_LAUNCHER_PATH, path);
      fs::permissions(path, launcher == Launcher::kTrusted ? fs::perms(0755) : fs::perms(0775));
      env = "ZARIM_DRIVER_SANDBOX_LAUNCHER='" + path.string() + "'";
    }
    auto lines = run({R"({"cmd":"get_browser_runner_foundation_status"})"}, env, (place / "zarim-ipc-driver").string());
    EXPECT_EQ(lines.size(), 1u);
    // With no reply line the text null is parsed instead of reading an empty vector. That, like a
    // reply without "ok", ends as a null Json, which the caller's is_object check reports.
    auto parsed = json_parse_keeping_duplicates(lines.empty() ? "null" : lines[0]);
    return parsed && parsed->contains("ok") ? (*parsed)["ok"] : Json();
  }

  fs::path dir_;
  int cases_ = 0;
};

TEST_F(RunnerFoundationThroughDriver, TheFactsFollowTheRunnerBesideTheProgramAndTheLauncher) {
  if (::geteuid() != 0) GTEST_SKIP() << "a launcher passes the owner check only when root's";
  struct Case {
    const char* name;
    Runner runner;
    Launcher launcher;
    bool present, hash, signature, sandbox_ready;
    const char* code;
  };
  // Each row after the first changes either the runner or the launcher, not both, so an unexpected
  // code points at that one change.
  const Case cases[] = {
      {"as built", Runner::kPackaged, Launcher::kTrusted, true, true, true, true, "ready"},
      {"altered bytes", Runner::kAltered, Launcher::kTrusted, true, false, false, false, "packaged_runner_mismatch"},
      {"no signature", Runner::kUnsigned, Launcher::kTrusted, true, true, false, false,
       "packaged_runner_signature_invalid"},
      {"launcher refused", Runner::kPackaged, Launcher::kGroupWritable, true, true, true, false,
       "release_gate_closed"},
      {"no launcher", Runner::kPackaged, Launcher::kNone, true, true, true, false, "release_gate_closed"},
      {"no runner", Runner::kAbsent, Launcher::kTrusted, false, false, false, false, "packaged_runner_missing"},
  };
  // Whatever the facts, the reply is these members in this order and no other:
  // a caller that checks the shape refuses anything more.
  const std::vector<std::string>& members = testing::kFoundationStatusMembers;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json s = status(c.runner, c.launcher);
    ASSERT_TRUE(s.is_object()) << s;
    std::vector<std::string> written;
    for (const auto& [key, value] : s.items()) written.push_back(key);
    EXPECT_EQ(written, members);
    EXPECT_EQ(s["statusCode"], c.code) << s;
    EXPECT_EQ(s["browserRuntimeAvailable"], true);
    EXPECT_EQ(s["packagedRunnerBound"], true);
    EXPECT_EQ(s["packagedRunnerPresent"], c.present);
    EXPECT_EQ(s["packagedRunnerHashVerified"], c.hash);
    EXPECT_EQ(s["signedPublisherVerified"], c.signature);
    // Approval rests on the two file facts alone: with the launcher refused it stays true while
    // the status code is release_gate_closed.
    EXPECT_EQ(s["releaseApproved"], c.hash && c.signature);
    EXPECT_EQ(s["sandboxCapabilityReady"], c.sandbox_ready);
    const bool ready = std::string(c.code) == "ready";
    EXPECT_EQ(s["capabilityAdvertised"], ready);
    EXPECT_EQ(s["runnerExecutionAvailable"], ready);
    EXPECT_EQ(s["executionBoundary"], ready ? "wkwebview_ephemeral_exact_loopback_authenticated_signed_process"
                                            : "wkwebview_ephemeral_exact_loopback_authenticated_process_release_closed");
  }
}

}  // namespace
}  // namespace zarim
