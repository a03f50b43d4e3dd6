/*
 * Builds a temporary root for browser tests, starts the servers a driver process needs, and sends
 * it tool calls as JSON lines. make_root lays out the folders and programs, start_servers then
 * hands them to the chosen user and starts the keyring and X server, and start_driver relies on
 * both. Opening a project records its workspace id, which later tool and shell calls put into
 * their requests. Calls that need consent queue the dialog's answer in the driver before the
 * command that asks for it.
 */
#include "desktop/src/browser_tools/testing/browser_driver_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace zarim::testing {

namespace fs = std::filesystem;

// The keyring's folder lies under the root, so the servers are ended first. Resetting by hand
// keeps this order even if the members are declared in another one.
BrowserDriverFixture::~BrowserDriverFixture() {
  desktop_.reset();
  keyring_.reset();
  folder_.reset();
}

// Must run before start_servers, which changes the owner of what is made here. A failed ASSERT
// leaves only this method, so a caller that goes on has no usable root.
void BrowserDriverFixture::make_root(const std::string& kind) {
  // The tools the runs execute lie here, beside the workspace: in a folder
  // runs see as it is (in /tmp a run sees only its workspace).
  folder_ = std::make_unique<SuiteFolder>(kind, "/var/tmp", 0755);
  root_ = folder_->path();
  ASSERT_FALSE(root_.empty()) << "no folder could be made in /var/tmp";
  for (const char* d : {"home/project", "tools", "tmp", "run", "keyring", "app"}) fs::create_directories(root_ / d);
  // The drivers get this folder as XDG_RUNTIME_DIR, which has to be open to its owner alone.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  write_development_server(root_ / "tools");

  // The driver and the launcher (root's, as the driver's check wants it)
  // from names an ordinary user can reach: the build tree may lie in a home
  // of mode 0700.
  for (const auto& [built, name] : {std::pair{ZARIM_IPC_DRIVER_PATH, "zarim-ipc-driver"},
                                    std::pair{ZARIM_SANDBOX_LAUNCHER_PATH, "zarim-sandbox-exec"}}) {
    std::error_code ec;
    // A hard link cannot cross file systems, so any error falls back to a copy. A link shares its
    // owner and mode with the built file, which is why start_servers leaves these two alone.
    fs::create_hard_link(built, root_ / "app" / name, ec);
    if (ec) fs::copy_file(built, root_ / "app" / name);
  }
  // Always a copy, since start_servers changes the runner's owner and through a link that would
  // change the build tree's file too.
  fs::copy_file(ZARIM_BROWSER_RUNNER_PATH, root_ / "app" / "zarim-browser-runner");
  fs::copy_file(std::string(ZARIM_BROWSER_RUNNER_PATH) + ".sig", root_ / "app" / "zarim-browser-runner.sig");
  fs::permissions(root_ / "app" / "zarim-browser-runner", fs::perms(0755));
}

void BrowserDriverFixture::start_servers(std::optional<uid_t> user, XAccess access) {
  // Kept for give_to_user and start_driver, which act for the same user later.
  user_ = user;
  // The runner is owned by whoever runs the driver, as the driver's check wants it.
  const uid_t owner = user.value_or(0);
  // The user's number also serves as the group's number, here and in the calls below.
  ASSERT_EQ(::chown((root_ / "app" / "zarim-browser-runner").c_str(), owner, owner), 0);
  if (user) {
    const std::string id = std::to_string(*user);
    // The change is recursive, so files the test has already put in these folders go to the user
    // as well. Files made later need give_to_user. The app and keyring folders are not in the
    // list.
    for (const char* d : {"home", "tools", "tmp", "run"}) {
      ASSERT_EQ(std::system(("chown -R " + id + ":" + id + " " + (root_ / d).string()).c_str()), 0);
    }
  }
  keyring_ = std::make_unique<PrivateKeyring>(root_ / "keyring", user);
  ASSERT_TRUE(keyring_->ready()) << "no session bus and keyring (dbus-daemon, gnome-keyring-daemon)";
  desktop_ = DesktopSession::start(1600, 1000, access, owner);
  ASSERT_NE(desktop_, nullptr) << "no private X server (Xvfb)";
  if (user) {
    ASSERT_TRUE(desktop_->share_authority(*user));
  }
}

// Changes the one path only, not what a folder holds; without a user it does nothing.
void BrowserDriverFixture::give_to_user(const fs::path& path) const {
  if (user_) {
    ASSERT_EQ(::chown(path.c_str(), *user_, *user_), 0) << path;
  }
}

// Needs start_servers first, because the display and its cookie file come from the running X
// server. With a user, the driver's path follows the prefix that switches to that user; otherwise
// it is the whole command.
std::unique_ptr<DriverSession> BrowserDriverFixture::start_driver(const fs::path& tmp, const fs::path& home) const {
  std::vector<std::string> program = user_ ? as_user_prefix(*user_) : std::vector<std::string>{};
  program.push_back((root_ / "app" / "zarim-ipc-driver").string());
  // The stderr file takes its name from the home folder, so drivers with differently named homes
  // keep separate logs: a home ending in "second" writes second-driver.stderr in the root.
  return std::make_unique<DriverSession>(
      home.empty() ? root_ / "home" : home,
      home.empty() ? root_ / "driver.stderr" : root_ / (home.filename().string() + "-driver.stderr"),
      std::vector<std::string>{"PATH=" + (root_ / "tools").string() + ":/usr/bin:/bin",
                               "TMPDIR=" + (tmp.empty() ? root_ / "tmp" : tmp).string(),
                               "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                               "ZARIM_DRIVER_SANDBOX_LAUNCHER=" + (root_ / "app" / "zarim-sandbox-exec").string(),
                               "DISPLAY=" + desktop_->display(), "XAUTHORITY=" + desktop_->authority()},
      program);
}

std::string BrowserDriverFixture::open_project_with_server(DriverSession& driver, std::string_view run_id,
                                                           std::string_view operation_id,
                                                           const fs::path& project_folder) {
  const fs::path project = project_folder.empty() ? root_ / "home" / "project" : project_folder;
  // The picker's answer has to be queued before the command that opens the picker.
  driver.send(Json{{"script", {{"picker", Json::array({project.string()})}}}});
  Json opened = driver.send(Json{{"cmd", "pick_and_open_workspace"}, {"args", {{"request", Json::object()}}}});
  EXPECT_TRUE(opened.contains("ok")) << opened.dump() << driver.stderr_text();
  // EXPECT records the failure but does not stop, so the method returns before reading an id that
  // is not there.
  if (!opened.contains("ok")) return {};
  workspace_ = opened["ok"]["data"]["workspace"]["id"].get<std::string>();
  Json managed = audited(driver, Json{{"cmd", "start_managed_command"},
                                      {"args", {{"request", {{"operationId", std::string(operation_id)},
                                                             {"workspaceId", workspace_},
                                                             {"runId", std::string(run_id)},
                                                             {"presetId", "npmDev"}}}}}});
  EXPECT_TRUE(managed.contains("ok")) << managed.dump();
  if (!managed.contains("ok")) return {};
  // The run's start is answered before the server listens, so the port file is awaited. If it
  // never appears, the read below fails and the port stays empty.
  EXPECT_TRUE(wait_until([&] { return fs::exists(project / "port"); })) << "the managed run's server does not listen";
  std::string port;
  std::ifstream(project / "port") >> port;
  return port;
}

void BrowserDriverFixture::write_index_page(std::string_view title, const fs::path& project) const {
  // The title goes into the markup unescaped. The stream is a temporary, so the page is flushed
  // and closed before the method returns.
  std::ofstream((project.empty() ? root_ / "home" / "project" : project) / "index.html")
      << "<!doctype html><html><head><meta charset=utf-8><title>" << title
      << "</title></head><body><p aria-label=here>here</p></body></html>\n";
}

// follow_link recognises this page by its title, so the two must be changed together.
void BrowserDriverFixture::write_arrival_page() const {
  std::ofstream(root_ / "home" / "project" / "next.html")
      << "<!doctype html><html><head><meta charset=utf-8><title>Пришли</title></head><body>"
         "<p aria-label='arrived'>arrived</p></body></html>\n";
}

Json BrowserDriverFixture::tool(DriverSession& driver, const std::string& name, const Json& arguments,
                                bool approved) {
  // Both ids take the same number, raised once per call: the first call sends request-1 and
  // call-1, the second request-2 and call-2.
  Json request = {{"workspaceId", workspace_}, {"serverChallenge", std::string(64, 'c')},
                  {"requestId", "request-" + std::to_string(++calls_)}, {"callId", "call-" + std::to_string(calls_)},
                  {"toolName", name}, {"arguments", arguments}};
  if (approved) {
    Json preview = driver.send(Json{{"cmd", "inspect_browser_tool"},
                                    {"args", {{"request", {{"workspaceId", workspace_}, {"toolName", name},
                                                           {"arguments", arguments}}}}}});
    EXPECT_TRUE(preview.contains("ok")) << preview.dump();
    // The failed preview is returned in place of a result, and output_of reads it as null.
    if (!preview.contains("ok")) return preview;
    // Ties the execution to the action just previewed, which had the same workspace, tool and
    // arguments.
    request["expectedActionSha256"] = preview["ok"]["actionSha256"];
    driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
  }
  return driver.send(Json{{"cmd", "execute_browser_tool"}, {"args", {{"request", request}}}});
}

Json BrowserDriverFixture::start_shell(DriverSession& driver, std::string_view run_id, std::string_view command,
                                       std::optional<int> timeout_ms) {
  // The counter gives each run its own operation id: operation-000004001, then
  // operation-000004002.
  Json request{{"operationId", "operation-00000400" + std::to_string(++shells_)},
               {"workspaceId", workspace_},
               {"runId", std::string(run_id)},
               {"shell", "bash"},
               {"command", std::string(command)}};
  // The member is left out when unset, not sent as null.
  if (timeout_ms) request["timeoutMs"] = *timeout_ms;
  return audited(driver, Json{{"cmd", "start_shell_command"}, {"args", {{"request", request}}}});
}

Json BrowserDriverFixture::audited(DriverSession& driver, const Json& line) {
  // Queued once for all the attempts below, since a refused attempt comes before any dialog and
  // leaves the answer unused.
  driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
  Json reply;
  // Sends the identical line again, operation id included, while the store is still opening.
  // Success or any other error ends the loop and goes to the caller.
  do {
    reply = driver.send(line);
  } while (reply.contains("error") && reply["error"].is_object() &&
           reply["error"].value("code", "") == "operation_receipt_initializing");
  return reply;
}

Json BrowserDriverFixture::follow_link(DriverSession& driver, const Json& session, const Json& shown,
                                       std::string_view link) {
  // The session's own members stay in the click's arguments; the snapshot and node ids are added
  // because a node is named within one snapshot.
  Json click = session;
  click["snapshot_id"] = shown["snapshot"]["snapshotId"];
  click["node_id"] = node_named(shown["snapshot"], link)["nodeId"];
  const Json clicked = tool(driver, "browser_click", click, true);
  EXPECT_EQ(output_of(clicked)["kind"], "interaction") << clicked.dump();
  // Declared outside the lambda so that the last reply outlives the wait: it is the result on
  // success and the message on a time-out.
  Json after;
  EXPECT_TRUE(wait_until([&] {
    after = output_of(tool(driver, "browser_snapshot", session, false));
    return after["kind"] == "snapshot" && after["snapshot"]["title"] == "Пришли";
  })) << after.dump();
  return after;
}

// The output is itself JSON text inside the reply's JSON, hence the second parse.
Json BrowserDriverFixture::output_of(const Json& reply) {
  if (!reply.contains("ok") || !reply["ok"].contains("output")) return Json();
  return Json::parse(reply["ok"]["output"].get<std::string>());
}

// When several nodes share the name, the first in the snapshot's order is taken.
Json BrowserDriverFixture::node_named(const Json& snapshot, std::string_view name) {
  for (const auto& node : snapshot["nodes"]) {
    if (node["name"] == name) return node;
  }
  return Json();
}

}  // namespace zarim::testing
