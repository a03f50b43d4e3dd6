// Two open workspaces, one nested in the other, through the driver run as
// root and as an ordinary user (nobody) with the build tree's launcher: while
// an approved background run of the outer one exchanges the inner one's root
// with a link (to a repository of the home, then to the user's terminal
// multiplexer folder) as fast as it can, every terminal of the inner one
// stands in its folder (the kernel's cwd of its shell) and writes there, and
// every git command of it answers about its repository or says that its
// folder was moved or replaced; nothing of the home's repository reaches a
// reply.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/src/process/testing/tmux_server.h"
#include "desktop/tools/ipc_driver/testing/driver_requests.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/sandbox/testing/program_copy.h"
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

// What the home's repository holds: no reply may carry any of it.
constexpr const char* kHomeMarker = "HOME-REPOSITORY-MARKER";
// The file each terminal makes where it stands (then its shell's pid).
constexpr const char* kTerminalFile = "ran-held-root-";

void write_file(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

bool same_folder(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

class HeldRootAsProcess : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    uid_ = GetParam() ? testing::kNobody : 0;
    if (GetParam()) {
      user_ = std::make_unique<testing::OtherUser>(testing::OtherUser::existing(uid_));
      ASSERT_TRUE(user_->ready()) << user_->problem();
    }
    folder_ = std::make_unique<testing::SuiteFolder>("held-root", "/var/tmp", 0755);
    root_ = folder_->path();
    ASSERT_FALSE(root_.empty()) << "no folder could be made in /var/tmp";
    outer_ = root_ / "home" / "outer";
    inner_ = outer_ / "inner";
    home_repo_ = root_ / "home" / "repo";
    for (const fs::path& d : {inner_, home_repo_, root_ / "tmp", root_ / "run", root_ / "keyring", root_ / "tools"}) {
      fs::create_directories(d);
    }
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // The inner workspace's repository, with a change to show, and one of the
    // home's that every file and message of marks.
    write_file(inner_ / "a.txt", "inner\n");
    write_file(home_repo_ / "a.txt", std::string(kHomeMarker) + "\n");
    const std::string commit = " -c user.name=u -c user.email=u@example.invalid commit -q";
    for (const auto& [repo, subject] : {std::pair{inner_, std::string("inner first")},
                                        std::pair{home_repo_, std::string(kHomeMarker) + " first"}}) {
      ASSERT_EQ(std::system(("git -C " + repo.string() + " init -q -b main && git -C " + repo.string() +
                             " add a.txt && git -C " + repo.string() + commit + " -m '" + subject + "'")
                                .c_str()),
                0);
    }
    write_file(inner_ / "a.txt", "inner\nchanged\n");
    write_file(home_repo_ / "a.txt", std::string(kHomeMarker) + "\n" + kHomeMarker + " changed\n");
    const std::string id = std::to_string(uid_);
    for (const fs::path& p : {root_ / "home", root_ / "tmp", root_ / "run"}) {
      ASSERT_EQ(std::system(("chown -R " + id + ":" + id + " " + p.string()).c_str()), 0);
    }
    keyring_ = std::make_unique<testing::PrivateKeyring>(root_ / "keyring",
                                                         user_ ? std::optional<uid_t>(uid_) : std::nullopt);
    ASSERT_TRUE(keyring_->ready()) << "no session bus and keyring (dbus-daemon, gnome-keyring-daemon)";
    driver_copy_ = std::make_unique<testing_support::ProgramCopy>(ZARIM_IPC_DRIVER_PATH);
    launcher_copy_ = std::make_unique<testing_support::ProgramCopy>(ZARIM_SANDBOX_LAUNCHER_PATH);
    exchange_copy_ = std::make_unique<testing_support::ProgramCopy>(ZARIM_EXCHANGE_LOOP_PATH);
    ASSERT_FALSE(driver_copy_->path().empty() || launcher_copy_->path().empty() || exchange_copy_->path().empty())
        << "a program was not copied";
    // The outer workspace's background run: the exchanges of its folder
    // "inner" with its link "swap".
    write_file(root_ / "tools" / "npm",
               "#!/bin/sh\nexec " + exchange_copy_->path() + " inner swap 120 looping\n", fs::perms(0755));
  }
  void TearDown() override { keyring_.reset(); }

  std::unique_ptr<DriverSession> start_driver() const {
    std::vector<std::string> program;
    if (user_) program = user_->prefix();
    program.push_back(driver_copy_->path());
    auto driver = std::make_unique<DriverSession>(
        root_ / "home", root_ / "driver.stderr",
        std::vector<std::string>{"PATH=" + (root_ / "tools").string() + ":/usr/bin:/bin",
                                 "TMPDIR=" + (root_ / "tmp").string(),
                                 "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 "ZARIM_DRIVER_SANDBOX_LAUNCHER=" + launcher_copy_->path()},
        program);
    EXPECT_TRUE(driver->started());
    return driver;
  }

  // A terminal of `workspace` opened, its shell asked to make a file where it
  // stands, closed: the pid of its shell, and where the kernel has it stand
  // while it runs.
  struct Stood {
    pid_t shell = -1;
    struct stat cwd {};
  };
  Stood terminal_in(DriverSession& driver, const std::string& workspace, const std::string& id) {
    Stood stood;
    const Json session{{"workspaceId", workspace}, {"sessionId", id}};
    Json request = session;
    request.update(Json{{"shell", "bash"}, {"cols", 80}, {"rows", 24}});
    const Json opened = ask(driver, "open_terminal_session", request);
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    if (!opened.contains("ok")) return stood;
    Json write = session;
    write["data"] = std::string("touch ./") + kTerminalFile + "$$; echo \"shell=$$=\"\n";
    EXPECT_TRUE(ask(driver, "write_terminal_session", write).contains("ok"));
    std::smatch m;
    std::string out;
    EXPECT_TRUE(wait_until([&] {
      const Json status = ask(driver, "terminal_session_status", session);
      out = status.contains("ok") ? status["ok"].value("output", "") : "";
      return std::regex_search(out, m, std::regex("shell=([0-9]+)="));
    })) << out;
    if (!m.empty()) {
      stood.shell = std::stoi(m[1].str());
      EXPECT_EQ(::stat(("/proc/" + std::to_string(stood.shell) + "/cwd").c_str(), &stood.cwd), 0);
    }
    EXPECT_TRUE(ask(driver, "close_terminal_session", session).contains("ok"));
    return stood;
  }

  uid_t uid_ = 0;
  std::unique_ptr<testing::OtherUser> user_;
  std::unique_ptr<testing::SuiteFolder> folder_;
  fs::path root_, outer_, inner_, home_repo_;
  std::unique_ptr<testing_support::ProgramCopy> driver_copy_, launcher_copy_, exchange_copy_;  // outlive the drivers
  std::unique_ptr<testing::PrivateKeyring> keyring_;
};

INSTANTIATE_TEST_SUITE_P(RootAndUser, HeldRootAsProcess, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AsUser" : "AsRoot"; });

TEST_P(HeldRootAsProcess, ATerminalAndAGitRunStandInTheNestedRootWhateverItsNameLeadsTo) {
  const std::string id = std::to_string(uid_);
  TmuxServer tmux(user_ ? user_->prefix() : std::vector<std::string>{}, uid_,
                  fs::path("/tmp/tmux-" + id) / ("zarim-held-root-" + std::to_string(::getpid())));
  ASSERT_TRUE(tmux.started()) << "no tmux server could be started in " << tmux.folder();
  // What a terminal that stood in the user's multiplexer folder made there
  // goes with the test, whatever its end.
  struct RemoveStrays {
    fs::path folder;
    ~RemoveStrays() {
      for (const std::string& name : runs_in(folder)) {
        std::error_code ec;
        if (name.starts_with(kTerminalFile)) fs::remove(folder / name, ec);
      }
    }
  } strays{tmux.folder()};
  struct stat inner {};
  ASSERT_EQ(::stat(inner_.c_str(), &inner), 0);
  auto driver = start_driver();
  const std::string outer_workspace = open_workspace(*driver, outer_);
  const std::string inner_workspace = open_workspace(*driver, inner_);
  ASSERT_FALSE(outer_workspace.empty() || inner_workspace.empty());

  const struct GitCommand {
    const char* name;
    Json request;
    const char* shows;  // what the inner repository's answer holds
  } commands[] = {
      {"git_status", Json{{"workspaceId", inner_workspace}}, "a.txt"},
      {"git_diff", Json{{"workspaceId", inner_workspace}}, "+changed"},
      {"git_log", Json{{"workspaceId", inner_workspace}}, "inner first"},
      {"git_inspect", Json{{"workspaceId", inner_workspace}, {"operation", "show"}, {"revision", "HEAD"}},
       "inner first"},
  };
  int terminals = 0;
  int answered = 0;
  int refused = 0;
  // Each terminal stands in the inner folder; each git reply is the inner
  // repository's, or says that the folder was moved or replaced.
  const auto round = [&](const std::string& tag) {
    const Stood stood = terminal_in(*driver, inner_workspace, "term-" + tag);
    ++terminals;
    EXPECT_TRUE(stood.shell > 0 && same_folder(stood.cwd, inner)) << "a terminal stood elsewhere";
    for (const GitCommand& c : commands) {
      SCOPED_TRACE(c.name);
      const Json reply = ask(*driver, c.name, c.request);
      EXPECT_EQ(reply.dump().find(kHomeMarker), std::string::npos) << reply.dump();
      if (reply.contains("ok")) {
        ++answered;
        EXPECT_THAT(reply["ok"]["data"].dump(), HasSubstr(c.shows));
      } else {
        ++refused;
        EXPECT_EQ(reply["error"].value("code", ""), "workspace_root_changed") << reply.dump();
        EXPECT_EQ(reply["error"].value("message", ""),
                  "The selected workspace no longer names the opened directory capability.");
      }
    }
  };

  // Unraced, everything answers about the inner folder.
  round("calm");
  ASSERT_EQ(refused, 0) << "the commands did not answer at all";

  constexpr int kRacedRounds = 6;  // per target
  for (const fs::path& target : {home_repo_, tmux.folder()}) {
    SCOPED_TRACE(target.string());
    fs::create_symlink(target, outer_ / "swap");
    const std::string background = "background-" + target.filename().string();
    const Json managed = approved(*driver, "start_managed_command",
                                  Json{{"operationId", "operation-" + background}, {"workspaceId", outer_workspace},
                                       {"runId", background}, {"presetId", "npmDev"}});
    ASSERT_TRUE(managed.contains("ok")) << managed.dump();
    ASSERT_TRUE(wait_until([&] { return fs::exists(outer_ / "looping"); })) << "the exchanges never began";
    for (int i = 0; i < kRacedRounds; ++i) round(target.filename().string() + "-" + std::to_string(i));
    std::ofstream(outer_ / "stop") << "";
    Json record;
    EXPECT_TRUE(wait_until([&] {
      const Json reply =
          ask(*driver, "managed_command_status", Json{{"workspaceId", outer_workspace}, {"runId", background}});
      if (!reply.contains("ok")) return false;
      record = reply["ok"]["data"];
      return record.value("phase", "") != "running";
    })) << record.dump();
    EXPECT_THAT(record.value("stdout", ""), HasSubstr("exchanges")) << record.dump();
    for (const char* name : {"stop", "looping", "swap"}) fs::remove(outer_ / name);
  }

  // The inner folder is back at its name, and answers as before: nothing
  // the exchanges made fail is held against its repository.
  struct stat now {};
  ASSERT_EQ(::lstat(inner_.c_str(), &now), 0);
  ASSERT_TRUE(S_ISDIR(now.st_mode) && same_folder(now, inner));
  const int refused_while_raced = refused;
  round("after");
  EXPECT_EQ(refused, refused_while_raced) << "the inner folder does not answer since the exchanges";
  // Every terminal wrote there and nowhere else.
  EXPECT_EQ(runs_in(inner_).size(), static_cast<std::size_t>(terminals));
  EXPECT_THAT(runs_in(home_repo_), ::testing::IsEmpty()) << "a terminal wrote in the home's repository";
  EXPECT_THAT(runs_in(tmux.folder()), ::testing::IsEmpty()) << "a terminal wrote in the multiplexer's folder";
  std::printf("%d terminals in the inner folder; %d git commands answered, %d refused with words\n", terminals,
              answered, refused);
  EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
}

}  // namespace
}  // namespace zarim
