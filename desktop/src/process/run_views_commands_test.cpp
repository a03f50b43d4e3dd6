// Confined runs of workspaces in the machine's shared folders, as the page
// calls them through the IPC driver: a workspace at /tmp itself (its runs
// refused with words, the workspace itself still open), a working folder
// beneath a mask the workspace holds (refused before the user is asked), a repository in
// /dev/shm (git and a shell run see it), an approved preset whose program
// is a link in /tmp into the folder beside it, and a linked worktree in
// /tmp in the worktree listing. Runs go through the build tree's launcher;
// receipts through a store with in-memory keychain items.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/git/git_inspect.h"
#include "desktop/src/process/contained_process.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/src/receipts/testing/store_in_app.h"
#include "desktop/src/workspaces/testing/command_fixture.h"
#include "platform/test_machine/suite_folder.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::Reply;

// Plain git in `folder`, run directly.
std::string git_as_the_user_runs_it(const fs::path& folder, std::vector<std::string> args) {
  ContainedProcessRequest request;
  request.program = "/usr/bin/git";
  request.argv = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "commit.gpgsign=false"};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.cwd = folder;
  request.timeout_ms = 30000;
  request.max_output_bytes = 8 << 20;
  request.git_mode = true;
  request.full_access = true;
  auto ran = run_contained_process(std::move(request), ContainedRunContext());
  EXPECT_TRUE(ran.ok() && ran->exit_code() == 0) << (ran.ok() ? ran->stderr_text : ran.error().message);
  return ran.ok() ? ran->stdout_text : std::string();
}

void write_at(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class RunViewsThroughDriver : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    if (HasFatalFailure()) return;
    store_ = testing::open_receipt_store_in_seeded_slot(state());
    ASSERT_NE(store_, nullptr);
    const char* path = std::getenv("PATH");
    saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
  }
  void TearDown() override {
    // Every shell run's worker records its end through the fixture's
    // recorder: none may outlive the test.
    EXPECT_TRUE(testing::eventually([&] { return shell_completions() >= shell_runs_; }));
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  std::string next_operation() {
    char id[32];
    std::snprintf(id, sizeof id, "operation-%010d", ++operations_);
    return id;
  }
  Reply run_preset(const std::string& workspace, const std::string& run_id, const std::string& preset) {
    script(Json{{"dialogs", Json::array({"accept"})}});
    return call("run_command", Json{{"operationId", next_operation()}, {"workspaceId", workspace},
                                    {"runId", run_id}, {"presetId", preset}});
  }
  // A shell run's record once it has ended.
  Json shell_run(const std::string& workspace, const std::string& run_id, const std::string& command) {
    script(Json{{"dialogs", Json::array({"accept"})}});
    Reply started = call("start_shell_command", Json{{"operationId", next_operation()}, {"workspaceId", workspace},
                                                     {"runId", run_id}, {"shell", "bash"}, {"command", command}});
    EXPECT_TRUE(started.ok) << started.line;
    if (!started.ok) return Json();
    ++shell_runs_;
    Json last;
    EXPECT_TRUE(testing::eventually([&] {
      Reply r = call("shell_command_status", Json{{"workspaceId", workspace}, {"runId", run_id}});
      if (!r.ok) return false;
      last = r.value["data"];
      return last["phase"] != "running";
    })) << last.dump();
    return last;
  }
  // A preset, a managed and a shell run (of `command`) in `cwd` of
  // `workspace`, each refused before the user is asked, with every one of
  // `words` in its message.
  void expect_refused_before_asking(const std::string& workspace, const std::string& cwd, const std::string& command,
                                    const std::vector<std::string>& words) {
    const struct {
      const char* command;
      Json request;
    } cases[] = {
        {"run_command", Json{{"runId", "run-preset-refused"}, {"presetId", "npmTest"}}},
        {"start_managed_command", Json{{"runId", "run-managed-refused"}, {"presetId", "npmDev"}}},
        {"start_shell_command", Json{{"runId", "run-shell-refused"}, {"shell", "bash"}, {"command", command}}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.command);
      Json request = c.request;
      request["operationId"] = next_operation();
      request["workspaceId"] = workspace;
      if (cwd != ".") request["cwd"] = cwd;
      script(Json{{"dialogs", Json::array({"accept"})}});
      Reply r = call(c.command, request);
      ASSERT_FALSE(r.ok) << r.line;
      EXPECT_EQ(r.value["code"], "process_start_failed") << r.line;
      const std::string message = r.value.value("message", "");
      for (const auto& w : words) EXPECT_THAT(message, HasSubstr(w)) << message;
      EXPECT_FALSE(r.dialogs.is_array()) << "the user was asked about a run that cannot start";
    }
  }
  std::size_t shell_completions() {
    std::size_t n = 0;
    for (const auto& e : audit_.events()) n += e.action == "shell_command_complete" ? 1 : 0;
    return n;
  }

  std::shared_ptr<ReceiptStore> store_;
  std::optional<std::string> saved_path_;
  int operations_ = 0;
  std::size_t shell_runs_ = 0;
};

// /tmp opens as a workspace (its files can be read as any folder's), but no
// confined run starts in it: a preset, a managed and a shell run are each
// refused before the user is asked, with words that say why and what to
// open instead, and nothing of them runs.
TEST_F(RunViewsThroughDriver, AWorkspaceAtTmpOpensButRefusesItsRunsWithWords) {
  testing::SuiteFolder tools("views-tools", "/var/tmp");
  ASSERT_FALSE(tools.path().empty());
  const fs::path ran = tools.path() / "ran";
  write_at(tools.path() / "npm", "#!/bin/sh\necho \"npm $*\"; echo ran > " + ran.string() + "\n");
  fs::permissions(tools.path() / "npm", fs::perms(0755));
  ::setenv("PATH", (tools.path().string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);

  testing::SuiteFolder download("views-download", "/tmp", 0755);
  ASSERT_FALSE(download.path().empty());
  write_at(download.path() / "notes.txt", "downloaded\n");

  const std::string workspace = pick("/tmp")["id"];
  ASSERT_FALSE(workspace.empty());
  Reply read = call("read_workspace_file", Json{{"workspaceId", workspace},
                                                {"path", download.path().filename().string() + "/notes.txt"}});
  ASSERT_TRUE(read.ok) << read.line;
  EXPECT_EQ(read.value["data"]["content"], "downloaded\n") << read.line;

  expect_refused_before_asking(workspace, ".", "echo ran > " + ran.string(),
                               {"/tmp is the machine's shared folder /tmp", "Open a folder inside it as the workspace"});
  EXPECT_FALSE(fs::exists(ran)) << "a run in a workspace at /tmp ran";
  EXPECT_TRUE(call("close_workspace", Json{{"workspaceId", workspace}}).ok);
}

// A workspace that holds the session's runtime folder (a mask of every
// confined run): a run whose working folder lies in it is refused before
// the user is asked, with words that say why, and a run of the workspace
// itself finds the folder empty, the mask kept over the workspace's copy.
TEST_F(RunViewsThroughDriver, AWorkingFolderBeneathAMaskInTheWorkspaceIsRefusedBeforeTheUserIsAsked) {
  testing::SuiteFolder tools("views-tools", "/var/tmp");
  testing::SuiteFolder home("views-masked", "/var/tmp");
  ASSERT_FALSE(tools.path().empty() || home.path().empty());
  const fs::path ran = tools.path() / "ran";
  write_at(tools.path() / "npm", "#!/bin/sh\necho \"npm $*\"; echo ran > " + ran.string() + "\n");
  fs::permissions(tools.path() / "npm", fs::perms(0755));
  ::setenv("PATH", (tools.path().string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
  const fs::path runtime = home.path() / "run";
  write_at(runtime / "sub" / "kept", "the session's\n");
  write_at(home.path() / "package.json", "{\"scripts\": {\"test\": \"true\", \"dev\": \"true\"}}\n");
  // The runs' masks are read from the environment as each run is made.
  struct RuntimeFolder {
    std::optional<std::string> saved;
    explicit RuntimeFolder(const fs::path& now) {
      if (const char* was = std::getenv("XDG_RUNTIME_DIR")) saved = was;
      ::setenv("XDG_RUNTIME_DIR", now.c_str(), 1);
    }
    ~RuntimeFolder() { saved ? (void)::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1) : (void)::unsetenv("XDG_RUNTIME_DIR"); }
  } runtime_folder(runtime);

  const std::string workspace = pick(home.path())["id"];
  ASSERT_FALSE(workspace.empty());
  expect_refused_before_asking(workspace, "run/sub", "echo ran > " + ran.string(),
                               {"not entering the working directory " + (runtime / "sub").string() + ": it lies in " +
                                runtime.string()});
  EXPECT_FALSE(fs::exists(ran)) << "a run beneath the mask ran";
  const Json shell = shell_run(workspace, "run-shell-beside-the-mask", "ls -A run; echo end");
  EXPECT_EQ(shell["stdout"], "end\n") << shell.dump();
  EXPECT_TRUE(call("close_workspace", Json{{"workspaceId", workspace}}).ok);
}

// A repository in /dev/shm: git's commands and a shell run see it as plain
// git and a shell there do.
TEST_F(RunViewsThroughDriver, ARepositoryInSharedMemory) {
  const testing::SuiteFolder shm("views", "/dev/shm", 0755);
  ASSERT_FALSE(shm.path().empty()) << "no folder could be made in /dev/shm";
  const fs::path repo = shm.path() / "repo";
  fs::create_directories(repo);
  git_as_the_user_runs_it(repo, {"init", "--quiet", "--initial-branch=main"});
  write_at(repo / "file.txt", "one\n");
  git_as_the_user_runs_it(repo, {"add", "file.txt"});
  git_as_the_user_runs_it(repo, {"commit", "--quiet", "-m", "first"});
  write_at(repo / "file.txt", "two\n");

  const std::string workspace = pick(repo)["id"];
  ASSERT_FALSE(workspace.empty());
  Reply status = call("git_status", Json{{"workspaceId", workspace}});
  ASSERT_TRUE(status.ok) << status.line;
  ASSERT_EQ(status.value["data"]["entries"].size(), 1u) << status.line;
  EXPECT_EQ(status.value["data"]["entries"][0]["path"], "file.txt");
  Reply diff = call("git_diff", Json{{"workspaceId", workspace}});
  ASSERT_TRUE(diff.ok) << diff.line;
  EXPECT_EQ(diff.value["data"]["diff"], git_as_the_user_runs_it(repo, {"diff", "--no-renames", "--unified=3"}));
  Reply log = call("git_log", Json{{"workspaceId", workspace}});
  ASSERT_TRUE(log.ok) << log.line;
  ASSERT_EQ(log.value["data"]["commits"].size(), 1u) << log.line;
  EXPECT_EQ(log.value["data"]["commits"][0]["subject"], "first");

  const Json shell = shell_run(workspace, "run-shell-in-shm", "cat file.txt; pwd");
  EXPECT_EQ(shell["stdout"], "two\n" + repo.string() + "\n") << shell.dump();
  EXPECT_TRUE(call("close_workspace", Json{{"workspaceId", workspace}}).ok);
}

// An approved preset whose program lies in /tmp as a tool's archive lays it
// out (bin/npm a link to the script in the folder beside it) starts as
// approved.
TEST_F(RunViewsThroughDriver, APresetWhoseProgramIsALinkInTmpIntoTheFolderBesideIt) {
  testing::SuiteFolder tool("views-tool", "/tmp");
  ASSERT_FALSE(tool.path().empty());
  write_at(tool.path() / "lib" / "npm" / "bin" / "npm-cli.sh", "#!/bin/sh\necho \"npm $*\"\n");
  fs::permissions(tool.path() / "lib" / "npm" / "bin" / "npm-cli.sh", fs::perms(0755));
  fs::create_directories(tool.path() / "bin");
  fs::create_symlink("../lib/npm/bin/npm-cli.sh", tool.path() / "bin" / "npm");
  ::setenv("PATH", ((tool.path() / "bin").string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);

  const std::string workspace = pick(repo_.path())["id"];
  ASSERT_FALSE(workspace.empty());
  Reply r = run_preset(workspace, "run-linked-npm", "npmTest");
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_EQ(r.value["data"]["program"], (tool.path() / "bin" / "npm").string());
  EXPECT_EQ(r.value["data"]["stdout"], "npm test\n") << r.line;
  EXPECT_EQ(r.value["data"]["exitCode"], 0) << r.line;
}

// A linked worktree in /tmp is listed as plain git lists it: not prunable
// while its folder is there, prunable once it is gone.
TEST_F(RunViewsThroughDriver, TheWorktreeListingAnswersAsPlainGitForAWorktreeInTmp) {
  repo_.commit("first");
  testing::SuiteFolder trees("views-worktree", "/tmp");
  ASSERT_FALSE(trees.path().empty());
  const fs::path linked = trees.path() / "linked";
  repo_.git({"worktree", "add", "--quiet", "-b", "side", linked.string()});
  const std::string workspace = pick(repo_.path())["id"];
  ASSERT_FALSE(workspace.empty());
  const auto listing = [&] {
    Reply r = call("git_inspect", Json{{"workspaceId", workspace}, {"operation", "worktrees"}});
    EXPECT_TRUE(r.ok) << r.line;
    return r.ok ? r.value["data"]["output"].get<std::string>() : std::string();
  };
  const std::string there = listing();
  const auto plain_listing = [&] {
    return sanitize_worktree_list(git_as_the_user_runs_it(repo_.path(), {"worktree", "list", "--porcelain"}), 20);
  };
  EXPECT_EQ(there, plain_listing());
  EXPECT_THAT(there, HasSubstr("worktree linked\n"));
  EXPECT_THAT(there, ::testing::Not(HasSubstr("prunable")));

  fs::remove_all(linked);
  const std::string gone = listing();
  EXPECT_EQ(gone, plain_listing());
  EXPECT_THAT(gone, HasSubstr("prunable"));
}

}  // namespace
}  // namespace zarim
