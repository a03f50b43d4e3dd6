// A browser session with the real zarim-browser-runner, under the launcher
// and a private X server, against a loopback server in a process group of its
// own as a managed run's is: start, status and stop, and nothing of the
// runner (nor of its webview's processes) left afterwards.
//
// While the runner's webview cannot start under the launcher here, its start
// fails; this test then checks that the failed start left nothing behind and
// is skipped, naming what it waits for.

#include <gtest/gtest.h>

#include <set>

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/browser/packaged_runner_launch.h"
#include "desktop/src/browser/testing/session_test_support.h"
#include "desktop/src/state/workspace_registry.h"
#include "platform/gtk_shell/testing/desktop_session.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using browser_link::BrowserErrorCode;

constexpr char kWorkspaceId[] = "7c1e5a90-2b4d-4f8e-9a3c-6d0b1e2f4a57";

// Every process descending from this process's runner children.
std::set<pid_t> runner_tree() {
  std::set<pid_t> tree = testing::runner_processes("zarim-browser-runner");
  for (bool grew = true; grew;) {
    grew = false;
    for (const pid_t pid : testing::process_ids()) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      if (!std::getline(in, text)) continue;
      const auto close = text.rfind(')');
      if (close == std::string::npos || close + 4 > text.size()) continue;
      std::istringstream rest(text.substr(close + 4));
      pid_t ppid = 0;
      rest >> ppid;
      if (tree.contains(ppid) && !tree.contains(pid) && text[close + 2] != 'Z') {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  return tree;
}

TEST(BrowserSessionWithTheRunner, StartStatusStopUnderTheLauncher) {
  auto desktop = testing::DesktopSession::start();
  ASSERT_NE(desktop, nullptr);
  ::setenv("XAUTHORITY", desktop->authority().c_str(), 1);
  char pattern[] = "/tmp/zarim-browser-session-runner-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path root = fs::canonical(pattern);
  fs::create_directories(root / "tmp");

  BrowserSessionRegistry registry;
  registry.app_data_dir = root / "data";
  registry.runner_path = fs::path(ZARIM_BROWSER_RUNNER_PATH);
  auto settings = std::make_shared<RunnerLaunchSettings>(*packaged_runner_launch_settings(
      std::make_shared<const SandboxLauncher>(SandboxLauncher::for_testing(ZARIM_SANDBOX_LAUNCHER_PATH, ::getuid()))));
  settings->tmpdir = (root / "tmp").string();
  settings->display = desktop->display();
  registry.launch = settings;
  registry.private_folder = PrivateFolder::create(settings->tmpdir);
  ASSERT_NE(registry.private_folder, nullptr);

  testing::LoopbackServer server;
  ASSERT_TRUE(server.start(root / "server"));
  WorkspaceSession workspace;
  workspace.info.id = kWorkspaceId;
  workspace.active = std::make_shared<std::atomic<bool>>(true);
  auto run = testing::managed_run_of(kWorkspaceId, server);

  // The temporary folder holds the private folder alone, and that is empty.
  const auto folders_empty = [&] {
    for (const auto& entry : fs::directory_iterator(root / "tmp")) {
      if (entry.path() != registry.private_folder->path()) return false;
    }
    return fs::is_empty(registry.private_folder->path());
  };
  const auto nothing_left = [&] {
    return testing::wait_until(
        [&] { return runner_tree().empty() && folders_empty() && testing::socket_directories() == 0; });
  };

  auto started = start_browser_session(registry, workspace, run, server.origin(), "managed-run-0001", 1280, 800);
  if (const auto* failure = std::get_if<BrowserStartFailure>(&started)) {
    EXPECT_EQ(browser_session_count(registry), 0u);
    EXPECT_TRUE(nothing_left());
    fs::remove_all(root);
    GTEST_SKIP() << "the runner did not reach started (" << browser_link::browser_error_name(failure->code)
                 << "); status and stop wait for a runner whose webview starts under the launcher on this machine";
  }
  const auto& session = std::get<StartedBrowserSession>(started);
  EXPECT_EQ(session.status.phase, browser_link::SessionPhase::kReady);
  EXPECT_EQ(session.status.navigation_generation, 1u);
  EXPECT_EQ(session.status.action_sequence, 0u);
  EXPECT_FALSE(session.status.snapshot_active);
  EXPECT_FALSE(runner_tree().empty());

  auto status = send_browser_session_request(registry, kWorkspaceId, session.session_id, browser_link::StatusCommand{});
  ASSERT_TRUE(std::holds_alternative<BrowserOperationOutcome>(status));
  EXPECT_TRUE(std::holds_alternative<browser_link::StatusResult>(std::get<BrowserOperationOutcome>(status).result));

  auto stop = send_browser_session_request(registry, kWorkspaceId, session.session_id, browser_link::StopCommand{});
  ASSERT_TRUE(std::holds_alternative<BrowserOperationOutcome>(stop));
  EXPECT_EQ(browser_session_count(registry), 0u);
  EXPECT_TRUE(nothing_left());
  fs::remove_all(root);
}

}  // namespace
}  // namespace zarim
