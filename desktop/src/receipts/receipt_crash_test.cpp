// Crash consistency of the receipt store: a driver process runs one life
// cycle and is killed at every step of the protected write and every stage
// from admission to commit; a fresh process then opens the same directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/rollback_anchor.h"
#include "desktop/src/receipts/testing/file_keychain.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;

struct DriverRun {
  bool killed = false;
  int exit_code = -1;
  std::string output;
};

DriverRun run_driver(const fs::path& app_dir, const fs::path& keychain, const fs::path& marker,
                     const std::string& point) {
  int pipe_fds[2];
  EXPECT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> args = {ZARIM_RECEIPT_CRASH_DRIVER, app_dir.string(), keychain.string(),
                                   marker.string()};
  if (!point.empty()) args.push_back(point);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  DriverRun run;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) run.output.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  while (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
  return run;
}

int executions(const fs::path& marker) {
  std::ifstream in(marker);
  int lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

class ReceiptCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A killed process loses nothing the kernel already holds, so memory-backed
    // storage tests the same orderings without paying for real flushes.
    char pattern[] = "/dev/shm/zarim-receipt-crash-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    base_ = pattern;
  }
  void TearDown() override { fs::remove_all(base_); }

  // One scenario: crash at `point`, then run again. Returns the first run, or
  // nullopt when the point was never reached (the driver finished).
  std::optional<std::string> scenario(const std::string& point) {
    const fs::path app = base_ / ("app-" + std::to_string(++n_));
    const fs::path keychain = base_ / ("keychain-" + std::to_string(n_));
    const fs::path marker = base_ / ("marker-" + std::to_string(n_));
    fs::create_directories(app);
    DriverRun first = run_driver(app, keychain, marker, point);
    if (!first.killed) {
      EXPECT_EQ(first.exit_code, 0) << point << ": " << first.output;
      return std::nullopt;
    }
    const int executed_before = executions(marker);
    DriverRun second = run_driver(app, keychain, marker, "");
    EXPECT_FALSE(second.killed) << point;
    EXPECT_EQ(second.output.rfind("open ", 0), std::string::npos) << point << ": " << second.output;
    // The workspace is changed at most once in all.
    EXPECT_LE(executions(marker), 1) << point;
    if (executed_before == 1) {
      EXPECT_TRUE(second.output.rfind("replay", 0) == 0 || second.output == "refused operation_recovery_required")
          << point << ": " << second.output;
    } else if (second.output.rfind("committed", 0) != 0) {
      EXPECT_EQ(second.output, "refused operation_recovery_required") << point;
    }

    // A third process finds nothing pending and every anchor caught up.
    auto items = std::make_shared<FileReceiptKeychain>(keychain);
    ReceiptStoreDependencies deps;
    deps.keychain = items;
    auto store = open_receipt_store(app, deps);
    EXPECT_TRUE(store.ok()) << point << ": " << (store.ok() ? "" : store.error().code);
    if (store.ok()) {
      for (const auto& [id, r] : (*store)->receipts.receipts) EXPECT_FALSE(is_pending(r.state)) << point;
      auto text = (*store)->files().read_receipt_file();
      EXPECT_TRUE(text.ok()) << point;
      if (text.ok() && *text) {
        auto anchor = require_rollback_anchor(*items, kReceiptAnchorAccount);
        EXPECT_EQ(*anchor, *project_rollback_anchor((*text)->view(), ProtectedFileKind::kReceipts)) << point;
      }
    }
    results_.push_back(point + " -> " + second.output);
    return first.output;
  }

  fs::path base_;
  int n_ = 0;
  std::vector<std::string> results_;
};

TEST_F(ReceiptCrashTest, EveryStageFromAdmissionToCommit) {
  struct Stage {
    const char* point;
    const char* second;
    int executions;
  };
  const Stage stages[] = {
      {"stage:admitted", "refused operation_recovery_required", 0},
      {"stage:approved", "refused operation_recovery_required", 0},
      {"stage:executed", "refused operation_recovery_required", 1},
      {"stage:committed", "replay 3", 1},
  };
  for (const auto& s : stages) {
    ASSERT_TRUE(scenario(s.point).has_value()) << s.point;
    EXPECT_EQ(results_.back(), std::string(s.point) + " -> " + s.second);
    EXPECT_EQ(executions(base_ / ("marker-" + std::to_string(n_))), s.executions) << s.point;
  }
}

// Every file call of one kind in the run (first open, admission, approval,
// commit), or every Keychain write before or after it: "fs:<kind>:<n>" or
// "keychain:<n>:<side>" for n = 1, 2, ... until the run no longer reaches it.
class ReceiptCrashStepTest : public ReceiptCrashTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ReceiptCrashStepTest, EveryCallOfTheKind) {
  const std::string kind = GetParam();
  int reached = 0;
  for (int nth = 1;; ++nth) {
    const std::string point = kind.rfind("keychain:", 0) == 0
                                  ? "keychain:" + std::to_string(nth) + kind.substr(9)
                                  : "fs:" + kind + ":" + std::to_string(nth);
    if (!scenario(point)) break;
    ++reached;
    ASSERT_LT(nth, 40) << kind;
  }
  EXPECT_GE(reached, 1) << kind;
}

INSTANTIATE_TEST_SUITE_P(Steps, ReceiptCrashStepTest,
                         ::testing::Values("open", "write", "fsync", "fstat", "rename", "keychain::before",
                                           "keychain::after"));

}  // namespace
}  // namespace zarim
