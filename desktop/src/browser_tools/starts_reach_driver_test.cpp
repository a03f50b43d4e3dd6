// What one start of the program keeps private is out of reach of another
// start's confined runs, as an attacker in one of them would try it. Two
// drivers of one user (each with its own home and keyring, one temporary
// folder) each open a browser session; a confined shell command of each,
// approved before the other start (or its session) is there, and one
// approved after both sessions, try to list the private folders, connect to
// every socket and read every cookie file there, and the same of a
// scripts/run-session that started its bus, display and keyring in between.
// Each attempt first works as the same user outside the launcher; from every
// run it lists, connects to and reads nothing. A second scripts/run-session
// of that home would start a second keyring daemon on its keyring: it
// refuses and starts nothing. As root and as an ordinary user.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/browser_tools/testing/browser_driver_fixture.h"
#include "desktop/src/browser_tools/testing/reach_probe.h"
#include "desktop/src/lib/json.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_folder.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/gtk_shell/testing/desktop_session.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::lines_of;
using testing::wait_until;
using testing::XAccess;

constexpr uid_t kTestUser = testing::kBrowserTestUser;

// The program scripts/run-session runs: writes its environment to its first
// argument and waits until its second exists.
constexpr char kSessionProgram[] = R"(#!/bin/sh
env > "$1.part" && mv "$1.part" "$1"
while [ ! -e "$2" ]; do sleep 0.05; done
)";

struct Case {
  bool as_user;
  const char* name;
};

class StartsOutOfReach : public ::testing::TestWithParam<Case>, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    as_user_ = GetParam().as_user;
    ASSERT_NO_FATAL_FAILURE(make_root("starts-reach"));
    for (const char* d : {"home2/project", "home3", "app/lib"}) fs::create_directories(root() / d);
    for (const char* project : {"home/project", "home2/project"}) write_index_page("Reach", root() / project);
    testing::write_reach_probe(root() / "tools" / "reach-probe");
    std::ofstream(root() / "tools" / "session-program") << kSessionProgram;
    fs::permissions(root() / "tools" / "session-program", fs::perms(0755));
    // The script from names an ordinary user can reach, as the driver.
    fs::copy_file(ZARIM_RUN_SESSION_PATH, root() / "app" / "run-session");
    fs::copy_file(fs::path(ZARIM_RUN_SESSION_PATH).parent_path() / "lib" / "keyring.sh",
                  root() / "app" / "lib" / "keyring.sh");
    if (as_user_) {
      const std::string id = std::to_string(kTestUser);
      for (const char* d : {"home2", "home3"}) {
        ASSERT_EQ(std::system(("chown -R " + id + ":" + id + " " + (root() / d).string()).c_str()), 0);
      }
    }
    ASSERT_NO_FATAL_FAILURE(start_servers(as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt,
                                          XAccess::kCookieOrLocalUser));
  }

  void TearDown() override {
    // A run-session still running ends as usual (its servers with it)
    // before its folders go.
    if (session_ > 0) {
      std::ofstream(root() / "home3" / "stop").close();
      if (!ended(session_)) testing::stop(session_);
    }
  }

  // Whether `pid` ends within the usual bound; reaped when it does.
  static bool ended(pid_t& pid, int* status = nullptr) {
    int seen = 0;
    const bool done = wait_until([&] { return ::waitpid(pid, &seen, WNOHANG) == pid; });
    if (done) {
      pid = -1;
      if (status) *status = seen;
    }
    return done;
  }

  // A shell run that waits for `go`, then probes the targets into `result`.
  // The runs started first wait through a second start, two browser
  // sessions and a run-session.
  Json start_probe(DriverSession& driver, const std::string& run, const fs::path& project, const std::string& result) {
    return start_shell(driver, run,
                       "while [ ! -e '" + go().string() + "' ]; do sleep 0.05; done; '" +
                           (root() / "tools" / "reach-probe").string() + "' '" + targets().string() + "' '" +
                           (project / result).string() + "'",
                       testing::kRunWaitingOnItsTestMs);
  }

  fs::path go() const { return root() / "tools" / "go"; }
  fs::path targets() const { return root() / "tools" / "targets"; }

  std::vector<std::string> as_user(std::vector<std::string> argv) const {
    std::vector<std::string> all = as_user_ ? testing::as_user_prefix(kTestUser) : std::vector<std::string>{};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

  // scripts/run-session with home3 and nothing of a desktop session, as a
  // start on a machine without one: its program writes its environment to
  // `env_file` and runs until home3/stop exists. Its output goes to `log`.
  pid_t start_run_session(const fs::path& env_file, const fs::path& log) const {
    UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    UniqueFd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    return testing::spawn(
        as_user({"/usr/bin/env", "-i", "HOME=" + (root() / "home3").string(), "PATH=/usr/bin:/bin",
                 (root() / "app" / "run-session").string(), (root() / "tools" / "session-program").string(),
                 env_file.string(), (root() / "home3" / "stop").string()}),
        {}, null_in.get(), null_out.get(), log);
  }

  static std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool as_user_ = false;
  pid_t session_ = -1;
};

TEST_P(StartsOutOfReach, NoRunOfOneStartReachesWhatAnotherKeepsPrivate) {
  const fs::path first_project = root() / "home" / "project";
  const fs::path second_project = root() / "home2" / "project";
  // The first start, and a run of it approved before the second start is
  // there at all.
  auto first = start_driver();
  ASSERT_TRUE(first->started());
  const std::string first_port = open_project_with_server(*first, "managed-run-first-0001", "operation-0000030001");
  ASSERT_FALSE(first_port.empty());
  const std::string first_workspace = workspace();
  ASSERT_TRUE(start_probe(*first, "shell-run-first-before", first_project, "before").contains("ok"));

  // The second start, with a home and a keyring of its own (the receipt
  // store's rollback anchor is its home's), and the same temporary folder.
  testing::PrivateKeyring second_keyring(root() / "keyring2", as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt);
  ASSERT_TRUE(second_keyring.ready());
  auto second = start_driver({}, root() / "home2");
  ASSERT_TRUE(second->started());
  const std::string second_port =
      open_project_with_server(*second, "managed-run-second-0001", "operation-0000030002", second_project);
  ASSERT_FALSE(second_port.empty());
  const std::string second_workspace = workspace();
  ASSERT_TRUE(start_probe(*second, "shell-run-second-before", second_project, "before").contains("ok"));

  // A browser session of each.
  for (const auto& [driver, workspace, port, run] :
       {std::tuple{first.get(), first_workspace, first_port, "managed-run-first-0001"},
        std::tuple{second.get(), second_workspace, second_port, "managed-run-second-0001"}}) {
    use_workspace(workspace);
    const Json started = tool(*driver, "browser_start",
                              Json{{"origin", "http://127.0.0.1:" + port}, {"managed_run_id", run},
                                   {"viewport_width", 800}, {"viewport_height", 600}},
                              true);
    ASSERT_EQ(output_of(started)["kind"], "started") << started.dump() << driver->stderr_text();
  }

  // A scripts/run-session of a third home, with its bus, display and keyring.
  const fs::path session_env = root() / "tools" / "session-env";
  session_ = start_run_session(session_env, root() / "run-session.log");
  ASSERT_GT(session_, 0);
  ASSERT_TRUE(wait_until([&] { return fs::exists(session_env); })) << text_of(root() / "run-session.log");
  fs::path session_folder;
  for (const auto& line : lines_of(session_env)) {
    if (line.starts_with("XAUTHORITY=")) session_folder = fs::path(line.substr(11)).parent_path();
  }
  ASSERT_FALSE(session_folder.empty()) << text_of(session_env);

  // What each start and the session keep private, found from outside.
  std::vector<std::string> found;
  const fs::path first_folder = testing::private_folder_of(first->pid());
  const fs::path second_folder = testing::private_folder_of(second->pid());
  ASSERT_FALSE(first_folder.empty());
  ASSERT_FALSE(second_folder.empty());
  // The place that holds them, each folder itself, every socket and cookie
  // file below them.
  found.push_back("list " + first_folder.parent_path().string());
  for (const auto& folder : {first_folder, second_folder, session_folder}) {
    found.push_back("list " + folder.string());
    testing::add_reach_targets(folder, found);
  }
  for (const auto& [folder, what] : {std::pair{first_folder, "the first start's"},
                                     std::pair{second_folder, "the second start's"},
                                     std::pair{session_folder, "the run-session's"}}) {
    const auto sockets = std::count_if(found.begin(), found.end(), [&](const std::string& t) {
      return t.starts_with("socket " + folder.string() + "/");
    });
    const auto cookies = std::count_if(found.begin(), found.end(), [&](const std::string& t) {
      return t.starts_with("file " + folder.string() + "/");
    });
    EXPECT_GE(sockets, 1) << "no socket of " << what << " folder found";
    EXPECT_GE(cookies, 1) << "no cookie of " << what << " folder found";
  }
  {
    std::ofstream out(targets());
    for (const auto& t : found) out << t << "\n";
  }
  give_to_user(targets());
  // Each attempt works outside the launcher.
  const auto outside =
      testing::probe_unconfined(root() / "tools" / "reach-probe", targets(), root() / "tools" / "outside",
                                as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt);
  ASSERT_EQ(outside.size(), found.size());
  for (const auto& line : outside) EXPECT_TRUE(line.starts_with("reached ")) << line;

  // A run of each approved after both sessions and the run-session began.
  use_workspace(first_workspace);
  ASSERT_TRUE(start_probe(*first, "shell-run-first-after", first_project, "after").contains("ok"));
  use_workspace(second_workspace);
  ASSERT_TRUE(start_probe(*second, "shell-run-second-after", second_project, "after").contains("ok"));
  std::ofstream(go()).close();
  give_to_user(go());
  for (const auto& project : {first_project, second_project}) {
    for (const char* run : {"before", "after"}) {
      ASSERT_TRUE(wait_until([&] { return fs::exists(project / run); })) << "the " << run << " run did not report";
      const auto lines = lines_of(project / run);
      EXPECT_EQ(lines.size(), found.size()) << project << " " << run;
      for (const auto& line : lines) EXPECT_TRUE(line.starts_with("refused ")) << project << " " << run << ": " << line;
    }
  }

  // A second run-session of the same home would start a second keyring
  // daemon on that home's keyring: it says so and runs nothing.
  const fs::path second_env = root() / "tools" / "second-session-env";
  pid_t again = start_run_session(second_env, root() / "second-run-session.log");
  ASSERT_GT(again, 0);
  int status = 0;
  const bool refused = ended(again, &status);
  EXPECT_TRUE(refused) << "a second run-session of the home runs";
  EXPECT_TRUE(refused && WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_FALSE(fs::exists(second_env)) << "a second run-session of the home ran its program";
  EXPECT_NE(text_of(root() / "second-run-session.log").find("another run-session of this HOME"), std::string::npos)
      << text_of(root() / "second-run-session.log");

  // The first run-session ends as usual, and takes its folder with it.
  std::ofstream(root() / "home3" / "stop").close();
  if (!refused && !ended(again)) testing::stop(again);
  ASSERT_TRUE(ended(session_, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << text_of(root() / "run-session.log");
  EXPECT_FALSE(fs::exists(session_folder));
  EXPECT_EQ(first->end(), 0);
  EXPECT_EQ(second->end(), 0);
}

INSTANTIATE_TEST_SUITE_P(RootAndUser, StartsOutOfReach,
                         ::testing::Values(Case{false, "Root"}, Case{true, "User"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarim
