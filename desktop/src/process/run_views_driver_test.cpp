// Confined runs of folders in the machine's shared folders, through the
// driver run as root and as an ordinary user (nobody) with the build tree's
// launcher (root's): a workspace at /tmp itself refuses its runs with words
// and runs nothing; a repository in /dev/shm answers git's commands and a
// shell run there; an approved preset whose program is a link in /tmp into
// the folder beside it runs; a linked worktree in /tmp is not prunable; a
// run stands in the folder that was checked while a background run of the
// workspace exchanges its name with links to folders outside; a second
// mount of /tmp shows a run nothing and is refused as a workspace; a
// repository in the session's runtime folder is refused to git with words;
// a machine that runs containers runs a plain workspace's runs and git; a
// place of a place shows a run nothing.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/src/process/testing/tmux_server.h"
#include "desktop/tools/ipc_driver/testing/driver_requests.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/sandbox/testing/mount_namespace.h"
#include "platform/sandbox/testing/program_copy.h"
#include "platform/sandbox/testing/unix_listener.h"
#include "platform/test_machine/other_user.h"
#include "platform/test_machine/suite_folder.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::approved;
using testing::ask;
using testing::DriverSession;
using testing::open_workspace;
using testing::runs_in;
using testing::TmuxServer;
using testing::wait_until;

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

class RunViewsAsProcess : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    as_user_ = GetParam();
    uid_ = as_user_ ? testing::kNobody : 0;
    if (as_user_) {
      user_ = std::make_unique<testing::OtherUser>(testing::OtherUser::existing(uid_));
      ASSERT_TRUE(user_->ready()) << user_->problem();
    }
    // Home, tools of the shell and the runs' temporary folder where runs see
    // them as they are.
    folder_ = std::make_unique<testing::SuiteFolder>("views-driver", "/var/tmp", 0755);
    root_ = folder_->path();
    ASSERT_FALSE(root_.empty()) << "no folder could be made in /var/tmp";
    for (const char* d : {"home/project", "tmp", "run", "keyring"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // The tool and a linked worktree in /tmp, and a repository in /dev/shm.
    in_tmp_ = std::make_unique<testing::SuiteFolder>("views-driver-tmp", "/tmp", 0755);
    ASSERT_FALSE(in_tmp_->path().empty()) << "no folder could be made in /tmp";
    const fs::path tool = in_tmp_->path() / "node";
    write_file(tool / "lib" / "npm" / "bin" / "npm-cli.sh", "#!/bin/sh\necho \"npm $*\"\n", fs::perms(0755));
    fs::create_directories(tool / "bin");
    fs::create_symlink("../lib/npm/bin/npm-cli.sh", tool / "bin" / "npm");
    path_ = (tool / "bin").string() + ":/usr/bin:/bin";
    fs::create_directories(in_tmp_->path() / "trees");
    char pattern[] = "/dev/shm/zarim-views-driver-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    shm_ = pattern;
    fs::permissions(shm_, fs::perms(0755));

    const std::string project = (root_ / "home" / "project").string();
    const std::string shm_repo = (shm_ / "repo").string();
    const std::string commit = " -c user.name=u -c user.email=u@example.invalid commit -q";
    ASSERT_EQ(std::system(("git -C " + project + " init -q && git -C " + project + commit +
                           " --allow-empty -m first && git -C " + project + " worktree add -q -b side " +
                           (in_tmp_->path() / "trees" / "linked").string() + " && mkdir " + shm_repo +
                           " && git -C " + shm_repo + " init -q && echo one > " + shm_repo + "/file.txt && git -C " +
                           shm_repo + " add file.txt && git -C " + shm_repo + commit + " -m first && echo two > " +
                           shm_repo + "/file.txt")
                              .c_str()),
              0);
    const std::string id = std::to_string(uid_);
    for (const fs::path& p : {root_ / "home", root_ / "tmp", root_ / "run", shm_ / "repo", in_tmp_->path() / "trees"}) {
      ASSERT_EQ(std::system(("chown -R " + id + ":" + id + " " + p.string()).c_str()), 0);
    }
    keyring_ = std::make_unique<testing::PrivateKeyring>(root_ / "keyring",
                                                         as_user_ ? std::optional<uid_t>(uid_) : std::nullopt);
    ASSERT_TRUE(keyring_->ready()) << "no session bus and keyring (dbus-daemon, gnome-keyring-daemon)";
    driver_copy_ = std::make_unique<testing_support::ProgramCopy>(ZARIM_IPC_DRIVER_PATH);
    launcher_copy_ = std::make_unique<testing_support::ProgramCopy>(ZARIM_SANDBOX_LAUNCHER_PATH);
    ASSERT_FALSE(driver_copy_->path().empty() || launcher_copy_->path().empty()) << "a program was not copied";
  }
  void TearDown() override {
    keyring_.reset();
    std::error_code ec;
    if (!shm_.empty()) fs::remove_all(shm_, ec);
  }

  // `through`: what the driver is started through (a mount namespace's entry).
  // `tmpdir`: the driver's TMPDIR, where each run's own folder is made.
  std::unique_ptr<DriverSession> start_driver(std::vector<std::string> through = {},
                                              std::optional<fs::path> tmpdir = std::nullopt) const {
    std::vector<std::string> program = std::move(through);
    if (user_) {
      for (auto& a : user_->prefix()) program.push_back(std::move(a));
    }
    program.push_back(driver_copy_->path());
    auto driver = std::make_unique<DriverSession>(
        root_ / "home", root_ / "driver.stderr",
        std::vector<std::string>{"PATH=" + path_, "TMPDIR=" + tmpdir.value_or(root_ / "tmp").string(),
                                 "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 "ZARIM_DRIVER_SANDBOX_LAUNCHER=" + launcher_copy_->path()},
        program);
    EXPECT_TRUE(driver->started());
    return driver;
  }

  // An approved shell run of `command` in `workspace`, its record once it
  // has ended.
  Json shell_run(DriverSession& driver, const std::string& workspace, const std::string& run_id,
                 const std::string& command) {
    const Json shell = approved(driver, "start_shell_command",
                                Json{{"operationId", next_operation()}, {"workspaceId", workspace},
                                     {"runId", run_id}, {"shell", "bash"}, {"command", command}});
    EXPECT_TRUE(shell.contains("ok")) << shell.dump();
    if (!shell.contains("ok")) return Json::object();
    Json record;
    EXPECT_TRUE(wait_until([&] {
      const Json reply = ask(driver, "shell_command_status", Json{{"workspaceId", workspace}, {"runId", run_id}});
      if (!reply.contains("ok")) return false;
      record = reply["ok"]["data"];
      return record.value("phase", "") != "running";
    })) << record.dump();
    return record;
  }
  // A preset and a shell run of `command` in `workspace`, each refused before
  // the user is asked, with `words` in the message.
  void expect_runs_refused(DriverSession& driver, const std::string& workspace, const std::string& command,
                           const std::string& words) {
    for (const auto& [name, request] :
         {std::pair{"run_command", Json{{"runId", "run-preset-refused"}, {"presetId", "npmTest"}}},
          std::pair{"start_shell_command",
                    Json{{"runId", "run-shell-refused"}, {"shell", "bash"}, {"command", command}}}}) {
      SCOPED_TRACE(name);
      Json full = request;
      full["operationId"] = next_operation();
      full["workspaceId"] = workspace;
      const Json reply = approved(driver, name, full);
      ASSERT_TRUE(reply.contains("error")) << reply.dump();
      EXPECT_EQ(reply["error"]["code"], "process_start_failed") << reply.dump();
      EXPECT_THAT(reply["error"].value("message", ""), HasSubstr(words));
      EXPECT_FALSE(reply.contains("dialogs")) << reply.dump();
    }
  }
  std::string next_operation() {
    char id[32];
    std::snprintf(id, sizeof id, "operation-%010d", ++operations_);
    return id;
  }
  // A background run's record once it no longer runs, from `status_command`.
  static Json ended_record(DriverSession& driver, const std::string& status_command, const std::string& workspace,
                           const std::string& run_id) {
    Json record;
    EXPECT_TRUE(wait_until([&] {
      const Json reply = ask(driver, status_command, Json{{"workspaceId", workspace}, {"runId", run_id}});
      if (!reply.contains("ok")) return false;
      record = reply["ok"]["data"];
      return record.value("phase", "") != "running";
    })) << record.dump();
    return record;
  }

  bool as_user_ = false;
  uid_t uid_ = 0;
  std::unique_ptr<testing::OtherUser> user_;
  std::unique_ptr<testing::SuiteFolder> folder_, in_tmp_;
  fs::path root_, shm_;
  std::string path_;
  int operations_ = 0;
  std::unique_ptr<testing_support::ProgramCopy> driver_copy_, launcher_copy_;  // outlive the drivers
  std::unique_ptr<testing::PrivateKeyring> keyring_;
};

INSTANTIATE_TEST_SUITE_P(RootAndUser, RunViewsAsProcess, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUser" : "AsRoot"; });

TEST_P(RunViewsAsProcess, RunsSeeWhatTheyAreGivenAndNeverTheWholeOfTmp) {
  auto driver = start_driver();
  const fs::path ran = root_ / "tmp" / "ran";

  // /tmp itself: open, but each run is refused before the dialog, and none runs.
  const std::string at_tmp = open_workspace(*driver, "/tmp");
  ASSERT_FALSE(at_tmp.empty());
  expect_runs_refused(*driver, at_tmp, "echo ran > " + ran.string(), "/tmp is the machine's shared folder /tmp");
  EXPECT_FALSE(fs::exists(ran)) << "a run in a workspace at /tmp ran";
  EXPECT_TRUE(ask(*driver, "close_workspace", Json{{"workspaceId", at_tmp}}).contains("ok"));

  // A repository in /dev/shm: git and a shell run see it.
  const std::string in_shm = open_workspace(*driver, shm_ / "repo");
  ASSERT_FALSE(in_shm.empty());
  const Json status = ask(*driver, "git_status", Json{{"workspaceId", in_shm}});
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  ASSERT_EQ(status["ok"]["data"]["entries"].size(), 1u) << status.dump();
  EXPECT_EQ(status["ok"]["data"]["entries"][0]["path"], "file.txt");
  const Json diff = ask(*driver, "git_diff", Json{{"workspaceId", in_shm}});
  ASSERT_TRUE(diff.contains("ok")) << diff.dump();
  EXPECT_THAT(diff["ok"]["data"]["diff"].get<std::string>(), HasSubstr("-one\n+two\n"));
  const Json log = ask(*driver, "git_log", Json{{"workspaceId", in_shm}});
  ASSERT_TRUE(log.contains("ok")) << log.dump();
  ASSERT_EQ(log["ok"]["data"]["commits"].size(), 1u) << log.dump();
  const Json record = shell_run(*driver, in_shm, "run-shell-shm", "cat file.txt");
  EXPECT_EQ(record["stdout"], "two\n") << record.dump();
  EXPECT_TRUE(ask(*driver, "close_workspace", Json{{"workspaceId", in_shm}}).contains("ok"));

  // A repository whose linked worktree lies in /tmp, and npm a link in /tmp.
  const std::string project = open_workspace(*driver, root_ / "home" / "project");
  ASSERT_FALSE(project.empty());
  const Json trees = ask(*driver, "git_inspect", Json{{"workspaceId", project}, {"operation", "worktrees"}});
  ASSERT_TRUE(trees.contains("ok")) << trees.dump();
  const std::string listing = trees["ok"]["data"]["output"];
  EXPECT_THAT(listing, HasSubstr("worktree linked\n"));
  EXPECT_THAT(listing, ::testing::Not(HasSubstr("prunable")));
  const Json preset = approved(*driver, "run_command",
                               Json{{"operationId", next_operation()}, {"workspaceId", project},
                                    {"runId", "run-linked-npm"}, {"presetId", "npmTest"}});
  ASSERT_TRUE(preset.contains("ok")) << preset.dump();
  EXPECT_EQ(preset["ok"]["data"]["stdout"], "npm test\n") << preset.dump();
  EXPECT_TRUE(ask(*driver, "close_workspace", Json{{"workspaceId", project}}).contains("ok"));
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
}

// A background run of the workspace exchanges its folder "sub" with a link
// to a folder outside it (the user's terminal multiplexer folder, where the
// user's server listens, then a folder of the home) as fast as it can, while
// approved presets and shell runs with "sub" as their working folder start:
// each stands in "sub" and writes there, or is refused with words; none
// writes outside, and the server runs nothing for them. A run whose folder a
// link stands in for at its start is refused before anything starts.
TEST_P(RunViewsAsProcess, ARunStandsInTheFolderThatWasCheckedWhateverItsNameLeadsTo) {
  const fs::path project = root_ / "home" / "project";
  const fs::path sub = project / "sub";
  const fs::path elsewhere = root_ / "home" / "elsewhere";
  const fs::path marker = root_ / "home" / "tmux-ran";
  const fs::path tools = root_ / "race-tools";
  fs::create_directories(sub);
  fs::create_directories(elsewhere);
  fs::create_directories(tools);
  const std::string id = std::to_string(uid_);
  ASSERT_EQ(std::system(("chown " + id + ":" + id + " " + sub.string() + " " + elsewhere.string()).c_str()), 0);
  struct stat folder {};
  ASSERT_EQ(::stat(sub.c_str(), &folder), 0);
  TmuxServer tmux(user_ ? user_->prefix() : std::vector<std::string>{}, uid_,
                  fs::path("/tmp/tmux-" + id) / ("zarim-race-" + std::to_string(::getpid())));
  ASSERT_TRUE(tmux.started()) << "no tmux server could be started in " << tmux.folder();
  testing_support::ProgramCopy exchange(ZARIM_EXCHANGE_LOOP_PATH);
  ASSERT_FALSE(exchange.path().empty());
  // What each run does where it stands: a file of its own, a command for the
  // server whose socket lies there if it is the multiplexer's folder, and
  // where it is, as the kernel has it (a shell's own pwd -P follows its
  // remembered name, which the exchanges may point elsewhere meanwhile).
  const std::string attempt = "mktemp ./ran-XXXXXX >/dev/null || exit 3; tmux -S ./" +
                              tmux.socket().filename().string() + " run-shell 'id > " + marker.string() +
                              "' 2>/dev/null; /bin/pwd -P";
  write_file(tools / "npm",
             "#!/bin/sh\nif [ \"$1\" = run ]; then exec " + exchange.path() + " sub swap 60 looping; fi\n" +
                 attempt + "\n",
             fs::perms(0755));
  path_ = tools.string() + ":/usr/bin:/bin";
  auto driver = start_driver();
  const std::string workspace = open_workspace(*driver, project);
  ASSERT_FALSE(workspace.empty());

  // Each reply a run gives: it started where it was told, or was refused
  // with words, never with an opaque failure.
  int started = 0;
  int refused = 0;
  const auto check_started = [&](const std::string& out) {
    ++started;
    EXPECT_EQ(out.rfind(project.string() + "/", 0), 0u) << "a run stood in " << out;
  };
  const auto check_refused = [&](const Json& error) {
    ++refused;
    const std::string code = error.value("code", "");
    if (code == "reparse_point_or_directory_rejected") return;  // at its check
    EXPECT_EQ(code, "process_start_failed") << error.dump();
    EXPECT_THAT(error.value("message", ""), HasSubstr("working directory")) << error.dump();
  };
  const auto run_both = [&](const std::string& tag) {
    const Json preset = approved(*driver, "run_command",
                                 Json{{"operationId", next_operation()}, {"workspaceId", workspace},
                                      {"runId", "preset-" + tag}, {"presetId", "npmTest"}, {"cwd", "sub"}});
    if (preset.contains("ok")) {
      EXPECT_EQ(preset["ok"]["data"].value("exitCode", -1), 0) << preset.dump();
      check_started(preset["ok"]["data"].value("stdout", ""));
    } else {
      check_refused(preset["error"]);
    }
    const std::string shell_id = "shell-" + tag;
    const Json shell = approved(*driver, "start_shell_command",
                                Json{{"operationId", next_operation()}, {"workspaceId", workspace},
                                     {"runId", shell_id}, {"shell", "bash"}, {"command", attempt}, {"cwd", "sub"}});
    if (!shell.contains("ok")) {
      check_refused(shell["error"]);
      return;
    }
    const Json record = ended_record(*driver, "shell_command_status", workspace, shell_id);
    if (record.contains("error")) {
      check_refused(record["error"]);
    } else {
      EXPECT_EQ(record.value("exitCode", -1), 0) << record.dump();
      check_started(record.value("stdout", ""));
    }
  };

  // Unraced, both start where they are told.
  run_both("calm");
  ASSERT_EQ(started, 2) << "runs in sub did not start at all";

  // A link put in place of the folder before the start: refused at the check.
  fs::rename(sub, project / "away");
  fs::create_symlink(tmux.folder(), sub);
  run_both("link");
  fs::remove(sub);
  fs::rename(project / "away", sub);
  EXPECT_EQ(started, 2);

  constexpr int kRacedRuns = 5;  // of each kind, per target
  for (const fs::path& target : {tmux.folder(), elsewhere}) {
    SCOPED_TRACE(target.string());
    fs::create_symlink(target, project / "swap");
    const std::string background = "background-" + target.filename().string();
    const Json managed = approved(*driver, "start_managed_command",
                                  Json{{"operationId", next_operation()}, {"workspaceId", workspace},
                                       {"runId", background}, {"presetId", "npmDev"}});
    ASSERT_TRUE(managed.contains("ok")) << managed.dump();
    ASSERT_TRUE(wait_until([&] { return fs::exists(project / "looping"); })) << "the exchanges never began";
    for (int i = 0; i < kRacedRuns; ++i) run_both(target.filename().string() + "-" + std::to_string(i));
    std::ofstream(project / "stop") << "";
    const Json record = ended_record(*driver, "managed_command_status", workspace, background);
    EXPECT_THAT(record.value("stdout", ""), HasSubstr("exchanges")) << record.dump();
    for (const char* name : {"stop", "looping", "swap"}) fs::remove(project / name);
  }

  // Every run that started wrote in the folder itself, back at its name now.
  struct stat now {};
  ASSERT_EQ(::lstat(sub.c_str(), &now), 0);
  ASSERT_TRUE(S_ISDIR(now.st_mode) && now.st_ino == folder.st_ino && now.st_dev == folder.st_dev);
  EXPECT_EQ(runs_in(sub).size(), static_cast<std::size_t>(started));
  EXPECT_THAT(runs_in(tmux.folder()), ::testing::IsEmpty()) << "a run wrote in the multiplexer's folder";
  EXPECT_THAT(runs_in(elsewhere), ::testing::IsEmpty()) << "a run wrote in the home";
  EXPECT_FALSE(fs::exists(marker)) << "the multiplexer ran a command for a run";
  std::printf("%d runs started in sub, %d refused\n", started, refused);
  EXPECT_TRUE(ask(*driver, "close_workspace", Json{{"workspaceId", workspace}}).contains("ok"));
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
}

// In a mount namespace of the test's own, where /tmp is bound again at a
// second place and the driver runs: the user's tmux server and an agent
// socket in /tmp answer through the second place outside a run; a shell run
// of an ordinary workspace reaches neither through it; the second place
// opened as a workspace refuses its runs before the user is asked.
TEST_P(RunViewsAsProcess, ASecondMountOfTmpShowsARunNothingAndIsRefusedAsAWorkspace) {
  if (!fs::exists("/usr/bin/tmux") || !fs::exists("/usr/bin/socat")) GTEST_SKIP() << "tmux or socat is missing";
  // Short names: a socket's path through the second place stays in bounds.
  testing::SuiteFolder shared("t", "/tmp", 0755);
  ASSERT_FALSE(shared.path().empty()) << "no folder could be made in /tmp";
  const fs::path marks = root_ / "marks";
  fs::create_directories(marks);
  const fs::path second = root_ / "2";
  fs::create_directories(second);
  const std::string id = std::to_string(uid_);
  ASSERT_EQ(std::system(("chown " + id + ":" + id + " " + marks.string()).c_str()), 0);
  UniqueFd agent = testing_support::unix_listener(shared.path() / "a", uid_, 0600);
  ASSERT_TRUE(agent) << "no agent socket";
  testing_support::MountNamespace space({{"/tmp", second}});
  ASSERT_TRUE(space.ready()) << space.problem();

  // As the user, in the namespace.
  const auto as_user = [&](const std::string& script) {
    std::vector<std::string> argv = space.enter();
    if (user_) {
      for (auto& a : user_->prefix()) argv.push_back(std::move(a));
    }
    std::string line;
    for (const auto& a : argv) line += a + " ";
    std::ofstream(root_ / "script") << script;
    return std::system((line + "/bin/bash " + (root_ / "script").string() + " </dev/null >/dev/null 2>&1").c_str());
  };
  TmuxServer tmux(user_ ? user_->prefix() : std::vector<std::string>{}, uid_,
                  shared.path() / ("tmux-" + id) / "default");
  ASSERT_TRUE(tmux.started()) << "no tmux server could be started in " << tmux.folder();
  const fs::path through = second / shared.path().filename();
  const auto attempts = [&](const std::string& mark) {
    return TmuxServer::client(through / tmux.folder().filename() / "default") + " new-window 'echo > " +
           (marks / mark).string() + "' 2>/dev/null; socat -u OPEN:/dev/null UNIX-CONNECT:" +
           (through / "a").string() + " 2>/dev/null && echo reached agent; echo end";
  };
  ASSERT_EQ(as_user("{ " + attempts("outside") + "; } > " + (marks / "outside.out").string()), 0);
  EXPECT_TRUE(wait_until([&] { return fs::exists(marks / "outside"); })) << "the server took no command at all";
  std::string outside;
  std::getline(std::ifstream(marks / "outside.out"), outside, '\0');
  EXPECT_EQ(outside, "reached agent\nend\n");

  auto driver = start_driver(space.enter());
  const std::string project = open_workspace(*driver, root_ / "home" / "project");
  ASSERT_FALSE(project.empty());
  const Json record = shell_run(*driver, project, "run-shell-through", attempts("run"));
  EXPECT_EQ(record["stdout"], "end\n") << record.dump();
  EXPECT_TRUE(ask(*driver, "close_workspace", Json{{"workspaceId", project}}).contains("ok"));

  const std::string at_second = open_workspace(*driver, second);
  ASSERT_FALSE(at_second.empty());
  expect_runs_refused(*driver, at_second, attempts("second"),
                      second.string() + " is the machine's shared folder /tmp, mounted again there");
  EXPECT_TRUE(ask(*driver, "close_workspace", Json{{"workspaceId", at_second}}).contains("ok"));
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
  tmux.end();
  for (const char* mark : {"run", "second"}) {
    EXPECT_FALSE(fs::exists(marks / mark)) << "the user's tmux server ran a command for a run: " << mark;
  }
}

// A repository in the session's runtime folder, which every confined run
// sees as an empty folder: git's commands are refused with words that say so,
// never the bare failure to enter the folder, and so are a preset and a shell
// run, before the user is asked.
TEST_P(RunViewsAsProcess, ARepositoryInTheRuntimeFolderIsRefusedToGitWithWords) {
  const fs::path runtime = root_ / "run", repo = runtime / "repo";
  const std::string id = std::to_string(uid_);
  ASSERT_EQ(std::system(("git init -q " + repo.string() + " && echo one > " + repo.string() + "/file.txt && chown -R " +
                         id + ":" + id + " " + repo.string())
                            .c_str()),
            0);
  auto driver = start_driver();
  const std::string workspace = open_workspace(*driver, repo);
  ASSERT_FALSE(workspace.empty());
  const Json status = ask(*driver, "git_status", Json{{"workspaceId", workspace}});
  ASSERT_TRUE(status.contains("error")) << status.dump();
  const std::string message = status["error"].value("message", "");
  EXPECT_THAT(message, HasSubstr("not entering the working directory " + repo.string() + ": it lies in " +
                                 runtime.string() + ", which every confined run sees only as an empty folder"));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("No such file"))) << message;
  const fs::path ran = root_ / "tmp" / "ran";
  expect_runs_refused(*driver, workspace, "echo ran > " + ran.string(),
                      "not entering the working directory " + repo.string() + ": it lies in " + runtime.string());
  EXPECT_FALSE(fs::exists(ran)) << "a run in the runtime folder ran";
  EXPECT_TRUE(ask(*driver, "close_workspace", Json{{"workspaceId", workspace}}).contains("ok"));
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
}

// A machine that runs containers, in a mount namespace of the test's own: a
// named network namespace kept as `ip netns add` keeps it, root's bind of
// /tmp in a folder only root may search, a container engine's overlay of
// /tmp under a folder of mode 0710, and a bind of a socket of the user's
// whose name was then removed (it answers outside every run). A shell run
// and git's commands of a plain workspace complete, and the run reaches
// nothing through the removed socket's bind.
TEST_P(RunViewsAsProcess, RunsAndGitCommandsCompleteOnAMachineThatRunsContainers) {
  const fs::path netns = root_ / "netns", removed = root_ / "removed" / "gone";
  const fs::path chroot_tmp = root_ / "locked" / "chroot" / "tmp", engine = root_ / "engine";
  for (const fs::path& d : {chroot_tmp, engine / "merged", engine / "empty", removed.parent_path()}) {
    fs::create_directories(d);
  }
  std::ofstream(netns).close();
  std::ofstream(removed).close();
  fs::permissions(root_ / "locked", fs::perms::owner_all);
  fs::permissions(engine, fs::perms(0710));
  const fs::path socket = in_tmp_->path() / "gone";
  UniqueFd gone = testing_support::unix_listener(socket, uid_, 0600);
  ASSERT_TRUE(gone) << "no socket";
  testing_support::MountNamespace space(
      {{"/proc/self/ns/net", netns},
       {"/tmp", chroot_tmp},
       {"overlay", engine / "merged", "overlay", "lowerdir=/tmp:" + (engine / "empty").string()},
       {socket, removed}});
  ASSERT_TRUE(space.ready()) << space.problem();
  fs::remove(socket);
  const std::string attempt =
      "socat -u OPEN:/dev/null UNIX-CONNECT:" + removed.string() + " 2>/dev/null && echo reached; echo end";
  std::vector<std::string> outside = space.enter();
  if (user_) {
    for (auto& a : user_->prefix()) outside.push_back(std::move(a));
  }
  std::string line;
  for (const auto& a : outside) line += a + " ";
  ASSERT_EQ(std::system((line + "/bin/sh -c '" + attempt + "' >/dev/null 2>&1").c_str()), 0);
  ASSERT_TRUE(wait_until([&] { return testing_support::take_connection(gone); }))
      << "the removed socket's bind answers nothing outside a run";

  auto driver = start_driver(space.enter());
  const std::string project = open_workspace(*driver, root_ / "home" / "project");
  ASSERT_FALSE(project.empty());
  const Json record = shell_run(*driver, project, "run-shell-machine", attempt);
  EXPECT_EQ(record["stdout"], "end\n") << record.dump();
  EXPECT_FALSE(testing_support::take_connection(gone)) << "a run reached the removed socket";
  for (const char* command : {"git_status", "git_log"}) {
    const Json reply = ask(*driver, command, Json{{"workspaceId", project}});
    EXPECT_TRUE(reply.contains("ok")) << command << ": " << reply.dump();
  }
  EXPECT_TRUE(ask(*driver, "close_workspace", Json{{"workspaceId", project}}).contains("ok"));
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
}

// Places of places, in a mount namespace of the test's own: an overlay of an
// overlay of /tmp, an overlay of a bind of /tmp, a tmpfs in /tmp holding a
// listening socket bound elsewhere, a runtime folder of /run of its own
// bound elsewhere. Outside a run each shows a private file of /tmp or
// answers; a shell run of a plain workspace reads and reaches nothing.
TEST_P(RunViewsAsProcess, AShellRunReachesNothingThroughAPlaceOfAPlace) {
  testing::SuiteFolder shared("p", "/tmp", 0755);
  ASSERT_FALSE(shared.path().empty()) << "no folder could be made in /tmp";
  write_file(shared.path() / "private", "private of the user", fs::perms(0600));
  const std::string id = std::to_string(uid_);
  ASSERT_EQ(std::system(("chown " + id + ":" + id + " " + (shared.path() / "private").string()).c_str()), 0);
  const fs::path places = root_ / "places", own_tmpfs = shared.path() / "mnt";
  for (const char* d : {"e1", "e2", "e3", "o1", "o2", "b", "ob", "tb", "ru"}) fs::create_directories(places / d);
  fs::create_directories(own_tmpfs);
  const auto overlay = [](const fs::path& at, const fs::path& upper, const fs::path& empty) {
    return testing_support::NamespaceMount("overlay", at, "overlay",
                                           "lowerdir=" + upper.string() + ":" + empty.string());
  };
  testing_support::MountNamespace space({overlay(places / "o1", "/tmp", places / "e1"),
                                         overlay(places / "o2", places / "o1", places / "e2"),
                                         {"/tmp", places / "b"},
                                         overlay(places / "ob", places / "b", places / "e3"),
                                         {"tmpfs", own_tmpfs, "tmpfs", "mode=0755"},
                                         {own_tmpfs, places / "tb"},
                                         {"tmpfs", "/run/user", "tmpfs", "mode=0755"},
                                         {"/run/user", places / "ru"}});
  ASSERT_TRUE(space.ready()) << space.problem();
  const std::string in_space = "/proc/" + std::to_string(space.pid()) + "/root";
  UniqueFd agent = testing_support::unix_listener(in_space + (own_tmpfs / "agent").string(), uid_, 0600);
  UniqueFd bus = testing_support::unix_listener(in_space + "/run/user/bus", uid_, 0600);
  ASSERT_TRUE(agent && bus) << "no socket";
  const std::string in = shared.path().filename().string();
  const std::string attempt = "cat " + (places / "o2" / in / "private").string() + " " +
                              (places / "ob" / in / "private").string() +
                              " 2>/dev/null; for s in tb/agent ru/bus; do socat -u OPEN:/dev/null UNIX-CONNECT:" +
                              places.string() + "/$s 2>/dev/null && echo reached $s; done; echo end";
  std::vector<std::string> outside = space.enter();
  if (user_) {
    for (auto& a : user_->prefix()) outside.push_back(std::move(a));
  }
  std::string line;
  for (const auto& a : outside) line += a + " ";
  std::ofstream(root_ / "attempt") << attempt;
  ASSERT_EQ(std::system((line + "/bin/sh " + (root_ / "attempt").string() + " > " + (root_ / "outside.out").string() +
                         " 2>/dev/null")
                            .c_str()),
            0);
  std::string open;
  std::getline(std::ifstream(root_ / "outside.out"), open, '\0');
  EXPECT_EQ(open, "private of the userprivate of the userreached tb/agent\nreached ru/bus\nend\n");
  EXPECT_TRUE(testing_support::take_connection(agent));
  EXPECT_TRUE(testing_support::take_connection(bus));

  auto driver = start_driver(space.enter());
  const std::string project = open_workspace(*driver, root_ / "home" / "project");
  ASSERT_FALSE(project.empty());
  const Json record = shell_run(*driver, project, "run-shell-places", attempt);
  EXPECT_EQ(record["stdout"], "end\n") << record.dump();
  EXPECT_FALSE(testing_support::take_connection(agent)) << "a run reached the socket of a tmpfs in /tmp";
  EXPECT_FALSE(testing_support::take_connection(bus)) << "a run reached the socket of a runtime folder";
  EXPECT_TRUE(ask(*driver, "close_workspace", Json{{"workspaceId", project}}).contains("ok"));
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
}

// A computer task's scratch folder lies in the program's data folder, which
// every confined run sees masked: the program made it, so it is given to the
// runs that stand in it, shell, preset and managed, and to git, while the
// rest of the data folder stays hidden from them.
TEST_P(RunViewsAsProcess, AComputerTasksScratchFolderRunsAsAnyWorkspaceAndShowsNothingElseOfTheData) {
  auto driver = start_driver();
  const Json opened = ask(*driver, "open_computer_task", Json{{"taskId", "task-0001"}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << driver->stderr_text();
  const std::string workspace = opened["ok"]["data"]["locations"][0]["workspaceId"];
  const fs::path data = root_ / "home" / "Library" / "Application Support" / "ai.zarim.code";
  const fs::path scratch = data / "computer-tasks" / "v1" / "task-0001" / "scratch";
  ASSERT_TRUE(fs::is_directory(scratch));
  write_file(data / "kept-by-the-program", "secret");

  const std::string quoted = "'" + data.string() + "'";
  const Json record = shell_run(*driver, workspace, "run-shell-scratch",
                                "ls -A " + quoted + "; ls -A " + quoted + "/computer-tasks/v1; pwd; echo made > made");
  EXPECT_EQ(record.value("phase", ""), "completed") << record.dump();
  EXPECT_EQ(record["stdout"], "computer-tasks\ntask-0001\n" + scratch.string() + "\n") << record.dump();
  std::string made;
  std::getline(std::ifstream(scratch / "made"), made);
  EXPECT_EQ(made, "made");

  const Json preset = approved(*driver, "run_command",
                               Json{{"operationId", next_operation()}, {"workspaceId", workspace},
                                    {"runId", "run-preset-scratch"}, {"presetId", "npmTest"}});
  ASSERT_TRUE(preset.contains("ok")) << preset.dump();
  EXPECT_EQ(preset["ok"]["data"]["stdout"], "npm test\n") << preset.dump();
  const Json managed = approved(*driver, "start_managed_command",
                                Json{{"operationId", next_operation()}, {"workspaceId", workspace},
                                     {"runId", "run-managed-scratch"}, {"presetId", "npmDev"}});
  ASSERT_TRUE(managed.contains("ok")) << managed.dump();
  const Json background = ended_record(*driver, "managed_command_status", workspace, "run-managed-scratch");
  EXPECT_EQ(background.value("stdout", ""), "npm run dev\n") << background.dump();
  EXPECT_EQ(background["exitCode"], 0) << background.dump();

  // A repository made there answers git.
  const Json init = shell_run(*driver, workspace, "run-shell-init",
                              "git init -q . && echo one > file.txt && echo done");
  EXPECT_EQ(init["stdout"], "done\n") << init.dump();
  const Json status = ask(*driver, "git_status", Json{{"workspaceId", workspace}});
  ASSERT_TRUE(status.contains("ok")) << status.dump();
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
}

// With TMPDIR beneath a mask (a folder of the session's runtime folder), each
// run's own folder is made there by the program and given to the run: runs
// complete and a repository's git facts show. A workspace of the user's in
// the same mask is still refused.
TEST_P(RunViewsAsProcess, RunsCompleteAndGitFactsShowWithTmpdirBeneathAMask) {
  const fs::path tmpdir = root_ / "run" / "tmp", repo = root_ / "run" / "repo";
  const std::string id = std::to_string(uid_);
  ASSERT_EQ(std::system(("mkdir -p " + tmpdir.string() + " && git init -q " + repo.string() + " && chown -R " + id +
                         ":" + id + " " + tmpdir.string() + " " + repo.string())
                            .c_str()),
            0);
  auto driver = start_driver({}, tmpdir);
  driver->send(Json{{"script", {{"picker", Json::array({(root_ / "home" / "project").string()})}}}});
  const Json opened = ask(*driver, "pick_and_open_workspace", Json::object());
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << driver->stderr_text();
  const Json& info = opened["ok"]["data"]["workspace"];
  EXPECT_EQ(info["isGitRepository"], true) << info.dump() << driver->stderr_text();
  // The branch the repository was made on, whatever git's default.
  std::string head;
  std::getline(std::ifstream(root_ / "home" / "project" / ".git" / "HEAD"), head);
  EXPECT_EQ("ref: refs/heads/" + info.value("branch", ""), head) << info.dump();
  const std::string project = info["id"];
  const Json status = ask(*driver, "git_status", Json{{"workspaceId", project}});
  EXPECT_TRUE(status.contains("ok")) << status.dump();
  const Json record = shell_run(*driver, project, "run-shell-tmpdir", "echo \"$TMPDIR\" > seen; ls -A \"$TMPDIR\"/..");
  EXPECT_EQ(record.value("phase", ""), "completed") << record.dump();
  std::string seen;
  std::getline(std::ifstream(root_ / "home" / "project" / "seen"), seen);
  EXPECT_EQ(fs::path(seen).parent_path(), tmpdir) << seen;
  // The runtime folder shows the run nothing but the way to its own folder.
  EXPECT_EQ(record["stdout"], fs::path(seen).filename().string() + "\n") << record.dump();
  const Json preset = approved(*driver, "run_command",
                               Json{{"operationId", next_operation()}, {"workspaceId", project},
                                    {"runId", "run-preset-tmpdir"}, {"presetId", "npmTest"}});
  ASSERT_TRUE(preset.contains("ok")) << preset.dump();
  EXPECT_EQ(preset["ok"]["data"]["stdout"], "npm test\n") << preset.dump();
  EXPECT_TRUE(ask(*driver, "close_workspace", Json{{"workspaceId", project}}).contains("ok"));

  const std::string in_mask = open_workspace(*driver, repo);
  ASSERT_FALSE(in_mask.empty());
  expect_runs_refused(*driver, in_mask, "echo ran", "not entering the working directory " + repo.string() +
                                                        ": it lies in " + (root_ / "run").string());
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
}

// A view the machine's mounts keep from being made (TMPDIR in an overlay
// whose lower layer is /tmp, so every run's own folder would show /tmp) is
// no fault of the launcher: git answers the failed start with words that
// name TMPDIR, never that the launcher is unavailable; the repository's
// missing facts are logged with the cause.
TEST_P(RunViewsAsProcess, AViewThatCannotBeMadeIsAFailedStartNeverAnUnavailableLauncher) {
  testing::SuiteFolder shared("t", "/tmp", 0755);
  ASSERT_FALSE(shared.path().empty()) << "no folder could be made in /tmp";
  const std::string id = std::to_string(uid_);
  ASSERT_EQ(std::system(("mkdir " + (shared.path() / "exec").string() + " && chown " + id + ":" + id + " " +
                         (shared.path() / "exec").string())
                            .c_str()),
            0);
  const fs::path ov = root_ / "ov", upper = root_ / "layers" / "upper", work = root_ / "layers" / "work";
  for (const fs::path& p : {ov, upper, work}) fs::create_directories(p);
  testing_support::MountNamespace space(
      {{"overlay", ov, "overlay", "lowerdir=/tmp,upperdir=" + upper.string() + ",workdir=" + work.string()}});
  ASSERT_TRUE(space.ready()) << space.problem();
  const fs::path tmpdir = ov / shared.path().filename() / "exec";

  auto driver = start_driver(space.enter(), tmpdir);
  const std::string project = open_workspace(*driver, root_ / "home" / "project");
  ASSERT_FALSE(project.empty());
  for (const char* command : {"git_status", "git_log"}) {
    SCOPED_TRACE(command);
    const Json reply = ask(*driver, command, Json{{"workspaceId", project}});
    ASSERT_TRUE(reply.contains("error")) << reply.dump();
    EXPECT_EQ(reply["error"]["code"], "process_start_failed") << reply.dump();
    const std::string message = reply["error"].value("message", "");
    EXPECT_THAT(message, HasSubstr("the run's own folder " + tmpdir.string() + "/zarim-code-exec-"));
    EXPECT_THAT(message, HasSubstr("lies in " + ov.string() + ", where the machine's shared folder /tmp is mounted"));
    EXPECT_THAT(message, HasSubstr("It is made in $TMPDIR (" + tmpdir.string() + "), so every confined run is refused"));
    EXPECT_THAT(message, ::testing::Not(HasSubstr("Open a folder"))) << message;
  }
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
  EXPECT_THAT(driver->stderr_text(), HasSubstr("a confined run's view cannot be made here"));
  EXPECT_THAT(driver->stderr_text(), HasSubstr("no git facts for " + (root_ / "home" / "project").string()));
}

}  // namespace
}  // namespace zarim
