// What a browser session keeps is out of reach of the application's other
// confined runs, as an attacker in one of them would try it: with a session
// open (the driver program, the real runner and its nested display, on an X
// server that also admits the user by host, or one without access control),
// a confined shell command approved before the session and one approved
// after it try every socket and every cookie file of the session's folders
// and the driver's private folder, which the test finds from outside. Each attempt first works as the same
// user outside the launcher; from either run it connects to nothing and
// reads nothing. As root and as an ordinary user.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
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
constexpr char kManagedRun[] = "managed-run-reach-0001";

// Until its first argument exists, connects to the runner's socket of every
// session of the driver that starts ("/tmp/<fourth argument>*/runner.sock",
// there while the runner has not yet connected); then writes "reached
// <folder>" for each it connected to, to its second argument. Says it is
// watching in a third.
constexpr char kWatch[] = R"(#!/usr/bin/python3
import os, socket, sys, time
stop, result, watching, prefix = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
open(watching, 'w').close()
reached = set()
while not os.path.exists(stop):
    for name in os.listdir('/tmp'):
        if name.startswith(prefix) and name not in reached:
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect('/tmp/%s/runner.sock' % name)
                s.close()
                reached.add(name)
            except OSError:
                pass
    time.sleep(0.002)
with open(result + '.part', 'w') as out:
    out.write(''.join('reached %s\n' % n for n in sorted(reached)))
os.rename(result + '.part', result)
)";

struct Case {
  bool as_user;
  XAccess access;
  const char* name;
};

class SessionOutOfReach : public ::testing::TestWithParam<Case>, protected testing::BrowserDriverFixture {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user and to own the launcher";
    as_user_ = GetParam().as_user;
    ASSERT_NO_FATAL_FAILURE(make_root("session-reach"));
    // A long temporary folder: the session's socket paths are longer than a
    // socket address can hold.
    tmp_ = root() / "tmp" / std::string(60, 't');
    fs::create_directories(tmp_);
    write_index_page("Reach");
    testing::write_reach_probe(root() / "tools" / "reach-probe");
    std::ofstream(root() / "tools" / "reach-watch") << kWatch;
    fs::permissions(root() / "tools" / "reach-watch", fs::perms(0755));
    ASSERT_NO_FATAL_FAILURE(
        start_servers(as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt, GetParam().access));
  }

  // Every socket below the temporary folder and the private folder of the
  // driver `pid`, and every file there holding a display's cookie (an
  // authority file), as "<socket|file> <path>" lines.
  std::vector<std::string> session_targets(pid_t pid) const {
    std::vector<std::string> found;
    for (const auto& folder : {tmp_, testing::private_folder_of(pid)}) {
      if (!folder.empty()) testing::add_reach_targets(folder, found);
    }
    return found;
  }

  bool as_user_ = false;
  fs::path tmp_;
};

TEST_P(SessionOutOfReach, NoSocketOrCookieOfTheSessionIsReachedFromAConfinedRun) {
  auto driver = start_driver(tmp_);
  ASSERT_TRUE(driver->started());
  const fs::path project = root() / "home" / "project";
  const std::string port = open_project_with_server(*driver, kManagedRun, "operation-0000010001");
  ASSERT_FALSE(port.empty());

  const fs::path probe = root() / "tools" / "reach-probe";
  const fs::path targets = project / "targets";
  const fs::path go = project / "go";
  // Started before the session, it watches for the runner's socket while
  // the session starts, and tries the rest once the session is open.
  const fs::path watching = project / "watching";
  const Json before = start_shell(
      *driver, "shell-run-reach-before",
      "'" + (root() / "tools" / "reach-watch").string() + "' '" + go.string() + "' '" +
          (project / "before-start").string() + "' '" + watching.string() + "' 'zarim-browser-ipc-" +
          std::to_string(driver->pid()) + "-' & while [ ! -e '" + go.string() +
          "' ]; do sleep 0.05; done; '" + probe.string() + "' '" + targets.string() + "' '" +
          (project / "before").string() + "'; wait",
      testing::kRunWaitingOnItsTestMs);
  ASSERT_TRUE(before.contains("ok")) << before.dump();
  ASSERT_TRUE(wait_until([&] { return fs::exists(watching); })) << "the run does not watch";

  const Json started = tool(*driver, "browser_start",
                            Json{{"origin", "http://127.0.0.1:" + port}, {"managed_run_id", kManagedRun},
                                 {"viewport_width", 800}, {"viewport_height", 600}},
                            true);
  const Json output = output_of(started);
  ASSERT_TRUE(output.is_object() && output["kind"] == "started") << started.dump() << driver->stderr_text();

  const auto found = session_targets(driver->pid());
  ASSERT_TRUE(std::any_of(found.begin(), found.end(), [](const std::string& t) { return t.starts_with("socket "); }))
      << "no socket of the session found";
  ASSERT_TRUE(std::any_of(found.begin(), found.end(), [](const std::string& t) { return t.starts_with("file "); }))
      << "no cookie file of the session found";
  {
    std::ofstream out(targets);
    for (const auto& t : found) out << t << "\n";
  }
  give_to_user(targets);
  // Each attempt works outside the launcher.
  const auto outside = testing::probe_unconfined(
      probe, targets, project / "outside", as_user_ ? std::optional<uid_t>(kTestUser) : std::nullopt);
  ASSERT_EQ(outside.size(), found.size());
  for (const auto& line : outside) EXPECT_TRUE(line.starts_with("reached ")) << line;

  const Json after = start_shell(*driver, "shell-run-reach-after",
                                 "'" + probe.string() + "' '" + targets.string() + "' '" +
                                     (project / "after").string() + "'");
  ASSERT_TRUE(after.contains("ok")) << after.dump();
  std::ofstream(go).close();
  give_to_user(go);
  // It found no runner's socket to connect to (in /tmp the runner's socket
  // folder is the runner's view of one in the private folder).
  ASSERT_TRUE(wait_until([&] { return fs::exists(project / "before-start"); }));
  EXPECT_TRUE(lines_of(project / "before-start").empty()) << ::testing::PrintToString(lines_of(project / "before-start"));
  for (const char* run : {"before", "after"}) {
    ASSERT_TRUE(wait_until([&] { return fs::exists(project / run); })) << "the " << run << " run did not report";
    const auto lines = lines_of(project / run);
    EXPECT_EQ(lines.size(), found.size()) << run;
    for (const auto& line : lines) EXPECT_TRUE(line.starts_with("refused ")) << run << ": " << line;
  }
  EXPECT_EQ(driver->end(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    RootAndUserOnDisplaysThatAdmitByHostOrAll, SessionOutOfReach,
    ::testing::Values(Case{false, XAccess::kCookieOrLocalUser, "RootLocalUser"},
                      Case{true, XAccess::kCookieOrLocalUser, "UserLocalUser"},
                      Case{false, XAccess::kNone, "RootNoAccessControl"},
                      Case{true, XAccess::kNone, "UserNoAccessControl"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zarim
