// The user's private place, /tmp/zarim-<uid>, as another local user and a
// cleaner of /tmp meet it, through the driver run as an ordinary user with
// the build tree's launcher (root's).
//   - Another user makes the name first: a link (to /usr, to /, to the
//     user's workspace), a folder of that user's, a file. The start refuses
//     the place, and the user's confined runs (a shell run, a preset, a
//     managed run, git) all complete with their output, the planted name left
//     as it was. The kernel's link protection (fs.protected_symlinks) is
//     read, never changed: the planter's links are followed by the user as
//     the machine has it, and root's, which the protection never stops, are
//     followed whatever it is, so the runs are shown not to depend on it.
//   - What stands at the place changes while a start's runs live: another
//     user's link goes (its owner or root removes it), a cleaner removes the
//     place, the user renames it. A second start then keeps its folder at the
//     place made anew; no run of the first start, one that was running then
//     or one started later, names that folder or the renamed one, which the
//     user outside every run does.
// Each test runs as a user of the suite's own, whose place no other test
// uses (other tests use /tmp/zarim-0 and /tmp/zarim-65534 meanwhile), and
// which goes with the test, or with the next run after a stopped one.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_folder.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/sandbox/testing/program_copy.h"
#include "platform/test_machine/link_protection.h"
#include "platform/test_machine/other_user.h"
#include "platform/test_machine/suite_folder.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::DriverSession;
using testing::private_folder_of;
using testing::wait_until;

// The planter: a uid of no account, whose name nothing runs as.
constexpr uid_t kPlanter = 48173;

class PrivatePlaceThroughDriver : public ::testing::Test {
 protected:
  explicit PrivatePlaceThroughDriver(uid_t user) : uid_(user), place_("/tmp/zarim-" + std::to_string(user)) {}

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become other users and to own the launcher";
    // An account (the session bus will not serve a user the password
    // database does not know), taken clean of what a stopped run left.
    user_ = std::make_unique<testing::OtherUser>(testing::OtherUser::suite(uid_));
    ASSERT_TRUE(user_->ready()) << user_->problem();
    // The workspace and the tools runs execute lie in a folder runs see as
    // it is (of /tmp a run sees only what it was given).
    folder_ = std::make_unique<testing::SuiteFolder>("place-driver", "/var/tmp", 0755);
    root_ = folder_->path();
    ASSERT_FALSE(root_.empty()) << "no folder could be made in /var/tmp";
    for (const char* d : {"home/project", "tools", "tmp", "run", "keyring"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all);
    // The presets' npm: says what it was asked to do.
    std::ofstream(root_ / "tools" / "npm") << "#!/bin/sh\necho \"npm $1\"\n";
    fs::permissions(root_ / "tools" / "npm", fs::perms(0755));
    const std::string project = (root_ / "home" / "project").string();
    ASSERT_EQ(std::system(("git -C " + project + " init -q && git -C " + project +
                           " -c user.name=u -c user.email=u@example.invalid commit -q --allow-empty -m first")
                              .c_str()),
              0);
    const std::string id = std::to_string(uid_);
    for (const char* d : {"home", "tmp", "run"}) {
      ASSERT_EQ(std::system(("chown -R " + id + ":" + id + " " + (root_ / d).string()).c_str()), 0);
    }
    keyring_ = std::make_unique<testing::PrivateKeyring>(root_ / "keyring", uid_);
    ASSERT_TRUE(keyring_->ready()) << "no session bus and keyring (dbus-daemon, gnome-keyring-daemon)";
    // The user may not reach the build tree: the driver and the launcher run
    // from copies every user can reach.
    driver_copy_ = std::make_unique<testing_support::ProgramCopy>(ZARIM_IPC_DRIVER_PATH);
    launcher_copy_ = std::make_unique<testing_support::ProgramCopy>(ZARIM_SANDBOX_LAUNCHER_PATH);
    ASSERT_FALSE(driver_copy_->path().empty() || launcher_copy_->path().empty()) << "a program was not copied";
    remove_place();
  }
  void TearDown() override {
    keyring_.reset();
    // Whatever the user ran ended with its drivers and servers.
    if (user_ && user_->ready()) {
      EXPECT_TRUE(wait_until([&] { return user_->processes().empty(); }))
          << user_->processes().size() << " processes of " << user_->name() << " outlived the test";
    }
  }

  std::unique_ptr<DriverSession> start_driver(const std::string& name) const {
    std::vector<std::string> program = user_->prefix();
    program.push_back(driver_copy_->path());
    auto driver = std::make_unique<DriverSession>(
        root_ / "home", root_ / (name + ".stderr"),
        std::vector<std::string>{"PATH=" + (root_ / "tools").string() + ":/usr/bin:/bin",
                                 "TMPDIR=" + (root_ / "tmp").string(), "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
                                 "ZARIM_DRIVER_SANDBOX_LAUNCHER=" + launcher_copy_->path()},
        program);
    EXPECT_TRUE(driver->started());
    return driver;
  }

  static Json ask(DriverSession& driver, const std::string& command, const Json& request) {
    return driver.send(Json{{"cmd", command}, {"args", {{"request", request}}}});
  }

  // Approved: the dialog accepted, and asked again while the receipt store
  // is still opening.
  static Json approved(DriverSession& driver, const std::string& command, const Json& request) {
    driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    Json reply;
    do {
      reply = ask(driver, command, request);
    } while (reply.contains("error") && reply["error"].is_object() &&
             reply["error"].value("code", "") == "operation_receipt_initializing");
    return reply;
  }

  std::string open_workspace(DriverSession& driver) const {
    driver.send(Json{{"script", {{"picker", Json::array({(root_ / "home" / "project").string()})}}}});
    Json opened = ask(driver, "pick_and_open_workspace", Json::object());
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << driver.stderr_text();
    return opened.contains("ok") ? opened["ok"]["data"]["workspace"]["id"].get<std::string>() : std::string();
  }

  std::string next_operation() {
    char id[32];
    std::snprintf(id, sizeof id, "operation-%010d", ++operations_);
    return id;
  }

  // The run's record once `ended` says so (its phase no longer running by
  // default), from `status_command`.
  static Json record_until(DriverSession& driver, const std::string& status_command, const std::string& workspace,
                           const std::string& run_id,
                           const std::function<bool(const Json&)>& ended = [](const Json& record) {
                             return record.value("phase", "") != "running";
                           }) {
    Json record;
    EXPECT_TRUE(wait_until([&] {
      Json reply = ask(driver, status_command, Json{{"workspaceId", workspace}, {"runId", run_id}});
      if (!reply.contains("ok")) return false;
      record = reply["ok"]["data"];
      return ended(record);
    })) << record.dump();
    return record;
  }

  // `timeout_ms` unset leaves the run's default time-out.
  Json start_shell(DriverSession& driver, const std::string& workspace, const std::string& run_id,
                   const std::string& command, std::optional<int> timeout_ms = std::nullopt) {
    Json request{{"operationId", next_operation()}, {"workspaceId", workspace}, {"runId", run_id},
                 {"shell", "bash"}, {"command", command}};
    if (timeout_ms) request["timeoutMs"] = *timeout_ms;
    return approved(driver, "start_shell_command", request);
  }

  // A confined shell run, a preset, a managed run and git, each of which must
  // complete with its output.
  void expect_every_run_completes(DriverSession& driver) {
    const std::string workspace = open_workspace(driver);
    ASSERT_FALSE(workspace.empty());
    const std::string shell_id = "run-shell-" + std::to_string(operations_);
    const Json shell = start_shell(driver, workspace, shell_id, "echo shell ran");
    ASSERT_TRUE(shell.contains("ok")) << shell.dump() << driver.stderr_text();
    const Json shell_done = record_until(driver, "shell_command_status", workspace, shell_id);
    EXPECT_EQ(shell_done["stdout"], "shell ran\n") << shell_done.dump();

    const std::string preset_id = "run-preset-" + std::to_string(operations_);
    const Json preset = approved(driver, "run_command",
                                 Json{{"operationId", next_operation()}, {"workspaceId", workspace},
                                      {"runId", preset_id}, {"presetId", "npmTest"}});
    ASSERT_TRUE(preset.contains("ok")) << preset.dump();
    EXPECT_EQ(preset["ok"]["data"]["stdout"], "npm test\n") << preset.dump();

    const std::string managed_id = "run-managed-" + std::to_string(operations_);
    const Json managed = approved(driver, "start_managed_command",
                                  Json{{"operationId", next_operation()}, {"workspaceId", workspace},
                                       {"runId", managed_id}, {"presetId", "npmDev"}});
    ASSERT_TRUE(managed.contains("ok")) << managed.dump();
    const Json managed_done = record_until(driver, "managed_command_status", workspace, managed_id);
    EXPECT_EQ(managed_done["stdout"], "npm run\n") << managed_done.dump();

    for (const auto& [command, request] :
         {std::pair{"git_status", Json{{"workspaceId", workspace}}},
          std::pair{"git_inspect", Json{{"workspaceId", workspace}, {"operation", "branches"}}}}) {
      const Json git = ask(driver, command, request);
      EXPECT_TRUE(git.contains("ok")) << command << ": " << git.dump();
    }
    EXPECT_TRUE(ask(driver, "close_workspace", Json{{"workspaceId", workspace}}).contains("ok"));
  }

  void remove_place() const {
    std::error_code ec;
    fs::remove_all(place_, ec);
  }

  // Whether the user follows what stands at the place to a folder.
  bool user_follows_place() const {
    std::vector<std::string> argv = user_->prefix();
    argv.insert(argv.end(), {"/usr/bin/test", "-d", place_.string() + "/"});
    const pid_t pid = testing::spawn(argv, {}, 0, 1, "/dev/null");
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  const uid_t uid_;
  const fs::path place_;
  // Declared first, so that it goes last: with it its account, and whatever
  // of it might be left.
  std::unique_ptr<testing::OtherUser> user_;
  std::unique_ptr<testing::SuiteFolder> folder_;
  fs::path root_;
  int operations_ = 0;
  std::unique_ptr<testing_support::ProgramCopy> driver_copy_, launcher_copy_;  // outlive the drivers
  std::unique_ptr<testing::PrivateKeyring> keyring_;
};

class PlantedPlace : public PrivatePlaceThroughDriver {
 protected:
  PlantedPlace() : PrivatePlaceThroughDriver(testing::kPlantedPlaceUser) {}
};

class ChangedPlace : public PrivatePlaceThroughDriver {
 protected:
  ChangedPlace() : PrivatePlaceThroughDriver(testing::kRemovedPlaceUser), moved_(place_.string() + "-moved") {}
  void TearDown() override {
    PrivatePlaceThroughDriver::TearDown();
    std::error_code ec;
    fs::remove_all(moved_, ec);
  }

  // A run that, once `go` holds its lines, says "named <path>" for each path
  // in it that it can name.
  static std::string probe(const fs::path& go) {
    return "echo started; while [ ! -s " + go.string() + " ]; do sleep 0.05; done; "
           "while read -r p; do test -e \"$p\" && echo \"named $p\"; done < " + go.string() + "; echo end";
  }

  // Whether the user, outside every run, names `path`: what shows the
  // channel a run is kept from.
  bool user_names(const fs::path& path) const {
    std::vector<std::string> argv = user_->prefix();
    argv.insert(argv.end(), {"/usr/bin/test", "-e", path.string()});
    const pid_t pid = testing::spawn(argv, {}, 0, 1, "/dev/null");
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  const fs::path moved_;
};

TEST_F(PlantedPlace, CostsNoRun) {
  const testing::LinkProtection protection = testing::machine_link_protection();
  std::cout << "links in /tmp followed as the machine has it: " << testing::describe(protection) << "\n";
  const fs::path workspace = root_ / "home" / "project";
  const auto link_to = [this](const fs::path& target, uid_t owner) {
    return [this, target, owner] {
      fs::create_directory_symlink(target, place_);
      ASSERT_EQ(::lchown(place_.c_str(), owner, owner), 0);
    };
  };
  const auto link_left = [this](const fs::path& target) {
    return [this, target] { return fs::is_symlink(place_) && fs::read_symlink(place_) == target; };
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::function<bool()> left_as_planted;
    uid_t link_owner = 0;  // of a link
    bool link = false;
  };
  std::vector<Case> cases;
  for (const auto& [owner, whose] : {std::pair{kPlanter, "the planter's"}, std::pair{uid_t{0}, "root's"}}) {
    for (const auto& [target, what] :
         {std::pair{fs::path("/usr"), "/usr"}, std::pair{fs::path("/"), "/"}, std::pair{workspace, "the workspace"}}) {
      cases.push_back(
          {std::string(whose) + " link to " + what, link_to(target, owner), link_left(target), owner, true});
    }
  }
  cases.push_back({"the planter's folder",
                   [&] {
                     fs::create_directory(place_);
                     ASSERT_EQ(::chown(place_.c_str(), kPlanter, kPlanter), 0);
                     fs::permissions(place_, fs::perms(0755));
                   },
                   [&] {
                     struct stat st {};
                     return ::lstat(place_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == kPlanter;
                   }});
  cases.push_back({"the planter's file",
                   [&] {
                     std::ofstream(place_) << "planted";
                     ASSERT_EQ(::chown(place_.c_str(), kPlanter, kPlanter), 0);
                   },
                   [&] { return fs::is_regular_file(fs::symlink_status(place_)); }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ", " + testing::describe(protection));
    remove_place();
    ASSERT_NO_FATAL_FAILURE(c.plant());
    if (c.link) {
      // The reading agrees with what the kernel does for the user.
      const auto followed = testing::link_followed(protection, uid_, c.link_owner, 0);
      if (followed) {
        EXPECT_EQ(user_follows_place(), *followed) << "the link is not followed as the setting says";
      }
    }
    auto driver = start_driver("planted");
    ASSERT_NO_FATAL_FAILURE(expect_every_run_completes(*driver));
    EXPECT_EQ(driver->end(), 0) << driver->stderr_text();
    EXPECT_TRUE(c.left_as_planted()) << "the planted name was changed";
  }
}

TEST_F(ChangedPlace, NoRunOfAnEarlierStartNamesWhatALaterStartKeeps) {
  enum class Change { kPlantedLinkRemoved, kCleanerRemovesIt, kUserRenamesIt };
  const struct {
    const char* name;
    Change change;
  } cases[] = {
      {"another user's link, removed", Change::kPlantedLinkRemoved},
      {"a cleaner's rm -rf", Change::kCleanerRemovesIt},
      {"the user's rename", Change::kUserRenamesIt},
  };
  const fs::path go = root_ / "home" / "project" / "go";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Run ids are the home's for good: each case has its own.
    const std::string before = "run-before-" + std::to_string(operations_);
    const std::string after = "run-after-" + std::to_string(operations_);
    remove_place();
    std::error_code ec;
    fs::remove_all(moved_, ec);
    fs::remove(go, ec);
    if (c.change == Change::kPlantedLinkRemoved) {
      fs::create_directory_symlink("/usr", place_);
      ASSERT_EQ(::lchown(place_.c_str(), kPlanter, kPlanter), 0);
    }
    auto first = start_driver("first");
    const std::string workspace = open_workspace(*first);
    ASSERT_FALSE(workspace.empty());
    if (c.change != Change::kPlantedLinkRemoved) {
      ASSERT_TRUE(wait_until([&] { return private_folder_of(first->pid()).parent_path() == place_; }))
          << first->stderr_text();
    }
    // It waits through a second start.
    const Json early = start_shell(*first, workspace, before, probe(go), testing::kRunWaitingOnItsTestMs);
    ASSERT_TRUE(early.contains("ok")) << early.dump() << first->stderr_text();
    record_until(*first, "shell_command_status", workspace, before,
                 [](const Json& record) { return record.value("stdout", "").find("started") != std::string::npos; });

    if (c.change == Change::kUserRenamesIt) {
      ASSERT_EQ(::rename(place_.c_str(), moved_.c_str()), 0);
    } else {
      remove_place();  // the planter's or root's rm of the link; a cleaner's rm -rf
    }
    auto second = start_driver("second");
    fs::path folder;
    ASSERT_TRUE(wait_until([&] { return !(folder = private_folder_of(second->pid())).empty(); }))
        << second->stderr_text();
    ASSERT_EQ(folder.parent_path(), place_);
    struct stat st {};
    ASSERT_EQ(::lstat(place_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid_);

    std::vector<fs::path> kept{folder, place_};
    if (c.change == Change::kUserRenamesIt) kept.push_back(moved_);
    // The workspace, which the runs are given, shows that they read the list.
    const fs::path given = root_ / "home" / "project";
    std::string lines = given.string() + "\n";
    for (const fs::path& path : kept) {
      EXPECT_TRUE(user_names(path)) << path << ": the user outside every run does not name it";
      lines += path.string() + "\n";
    }
    const fs::path written = go.string() + ".new";
    std::ofstream(written) << lines;
    fs::rename(written, go);

    // A run started after the change, and the one that was running through it.
    const Json late = start_shell(*first, workspace, after, probe(go));
    ASSERT_TRUE(late.contains("ok")) << late.dump() << first->stderr_text();
    for (const std::string& run : {before, after}) {
      const Json done = record_until(*first, "shell_command_status", workspace, run);
      EXPECT_EQ(done["stdout"], "started\nnamed " + given.string() + "\nend\n")
          << run << " named what it was never given";
    }
    EXPECT_EQ(second->end(), 0) << second->stderr_text();
    EXPECT_EQ(first->end(), 0) << first->stderr_text();
  }
}

}  // namespace
}  // namespace zarim
