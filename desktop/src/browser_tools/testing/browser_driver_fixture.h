#pragma once
// Test support: the browser tools from the driver program as a separate
// process, as a page sends them, with the real runner under root's launcher.
// A fixture takes this in beside its ::testing::Test base: a temporary root
// with the program's folder and a home holding the project and its
// development server, a private keyring and X server, the driver started
// there as root or as an ordinary user, and the tool calls of the workspace.

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/gtk_shell/testing/desktop_session.h"
#include "platform/test_machine/other_user.h"
#include "platform/test_machine/suite_folder.h"

namespace zarim::testing {

// The ordinary user the tests run as (nobody), whose driver runs its own
// copy of the runner.
inline constexpr uid_t kBrowserTestUser = kNobody;

class BrowserDriverFixture {
 protected:
  BrowserDriverFixture() = default;
  BrowserDriverFixture(const BrowserDriverFixture&) = delete;
  BrowserDriverFixture& operator=(const BrowserDriverFixture&) = delete;
  // The servers end, and then the root goes.
  ~BrowserDriverFixture();

  // A root, a suite folder of `kind` in /var/tmp (platform/test_machine/
  // suite_folder.h), where runs see it as it is, with home/project, tools
  // (the development server's npm, first on the driver's PATH), tmp, run,
  // keyring, and app: the driver and beside it a copy of the packaged runner
  // and its signature. The test's own files go in before start_servers.
  void make_root(const std::string& kind);
  // Gives the runner to `user` (root's when none), and with a user home,
  // tools, tmp and run too; starts the private keyring and X server (with
  // `access`, admitting `user` by host where it admits one), the user let
  // read the server's cookie.
  void start_servers(std::optional<uid_t> user, XAccess access = XAccess::kCookie);
  // Gives `path` (a file the test made) to the user given to start_servers,
  // if any.
  void give_to_user(const std::filesystem::path& path) const;
  // `project`/index.html (home/project when empty), a page titled `title`
  // holding "here".
  void write_index_page(std::string_view title, const std::filesystem::path& project = {}) const;
  // home/project/next.html, a page titled "Пришли" holding "arrived".
  void write_arrival_page() const;

  // The driver from app/, as the user given to start_servers, with `tmp` as
  // its temporary folder (the root's tmp when empty) and `home` as its home
  // (the root's home when empty).
  std::unique_ptr<DriverSession> start_driver(const std::filesystem::path& tmp = {},
                                              const std::filesystem::path& home = {}) const;

  // Opens `project` (home/project when empty) as the workspace and starts
  // its development server as the managed run `run_id`; the server's port,
  // or "" when either fails.
  std::string open_project_with_server(DriverSession& driver, std::string_view run_id,
                                       std::string_view operation_id, const std::filesystem::path& project = {});
  // The workspace the tool calls name from now on (a driver's of several).
  void use_workspace(std::string id) { workspace_ = std::move(id); }

  // A tool call of the workspace; `approved`: inspected first, executed with
  // the preview's digest and its dialog accepted.
  Json tool(DriverSession& driver, const std::string& name, const Json& arguments, bool approved);

  // An approved confined shell run (bash) of `command` in the workspace, as
  // the run `run_id`: the driver's reply.
  // `timeout_ms` unset leaves the run's default time-out.
  Json start_shell(DriverSession& driver, std::string_view run_id, std::string_view command,
                   std::optional<int> timeout_ms = std::nullopt);

  // An approved audited call: the first one starts the store's opening and
  // is refused, before any dialog, until it is ready.
  static Json audited(DriverSession& driver, const Json& line);
  // Clicks the node named `link` in `shown` (a snapshot's output) and waits
  // until the page it leads to, written by write_arrival_page, is shown:
  // that page's snapshot output.
  Json follow_link(DriverSession& driver, const Json& session, const Json& shown, std::string_view link);

  // The tool's output, parsed; null when the call failed.
  static Json output_of(const Json& reply);
  // The snapshot's node of that accessible name; null when there is none.
  static Json node_named(const Json& snapshot, std::string_view name);

  const std::filesystem::path& root() const { return root_; }
  DesktopSession& desktop() const { return *desktop_; }
  const std::string& workspace() const { return workspace_; }

 private:
  std::unique_ptr<SuiteFolder> folder_;
  std::filesystem::path root_;
  std::optional<uid_t> user_;
  std::unique_ptr<PrivateKeyring> keyring_;
  std::unique_ptr<DesktopSession> desktop_;
  std::string workspace_;
  int calls_ = 0;
  int shells_ = 0;
};

}  // namespace zarim::testing
