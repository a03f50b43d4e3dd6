// The driver's end while a git command of a workspace waits on a mount whose
// server took its request and never answers (a FUSE mount here, as a network
// mount whose server went away): each termination signal ends it within a
// bound with status 0, and a second one ends it at once; the git process left
// waiting in the kernel is named on standard error; what completed is in the
// store; the next start on the same home answers at once. The same while a
// read, a save or an opening of a folder that is itself such a mount waits in
// the kernel. As a separate process under the build tree's launcher.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/git/testing/git_test_repository.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/src/receipts/receipt_store.h"
#include "desktop/tools/ipc_driver/testing/driver_session.h"
#include "desktop/tools/ipc_driver/testing/private_folder.h"
#include "desktop/tools/ipc_driver/testing/private_keyring.h"
#include "platform/fs/testing/stalling_mount.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::DriverSession;
using testing::GitTestRepository;
using testing::wait_until;

// The exit: the revocation ends the command's git run, whose process is given
// 2 s to end after it is killed; then the orderly exit. Well above that on a
// busy machine, far below the command's own 20 s.
constexpr auto kExitBound = std::chrono::seconds(12);
// A second signal: the process ends as the kernel delivers it.
constexpr auto kAtOnce = std::chrono::seconds(2);

// Whether process `pid` catches signal `number` (a handler of its own).
bool caught(pid_t pid, int number) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long mask = std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
    return (mask & (1ULL << (number - 1))) != 0;
  }
  return false;
}

// A session bus and keyring of an ordinary user's (nobody's), for the drivers
// started as that user while it lives; the bus of the test's own drivers is
// theirs again afterwards.
struct UserKeyring {
  explicit UserKeyring(const fs::path& dir) : previous(bus_now()), keyring(dir, testing::kNobody) {}
  ~UserKeyring() {
    if (previous) ::setenv("DBUS_SESSION_BUS_ADDRESS", previous->c_str(), 1);
  }
  static std::optional<std::string> bus_now() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    return address ? std::optional<std::string>(address) : std::nullopt;
  }
  std::optional<std::string> previous;
  testing::PrivateKeyring keyring;
};

class StalledMountExit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the build tree's launcher passes the driver's check only when root's";
    // Outside /tmp, of which the git runs see only what they were given.
    char pattern[] = "/var/tmp/zarim-stalled-exit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "tmp");
    if (const std::string why = mount().unavailable(); !why.empty()) GTEST_SKIP() << "no FUSE mount here: " << why;
    keyring_ = std::make_unique<testing::PrivateKeyring>(root_ / "keyring");
    ASSERT_TRUE(keyring_->ready()) << "no private session bus and keyring (dbus-daemon, gnome-keyring-daemon)";
  }
  void TearDown() override {
    mounts_.clear();  // every process that waits on them ends
    keyring_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // A mount of its own for each driver: a process that waits in the kernel
  // on a name there holds the folder that name is looked up in.
  testing::StallingMount& mount() {
    mounts_.push_back(std::make_unique<testing::StallingMount>(root_ / ("mount-" + std::to_string(mounts_.size()))));
    return *mounts_.back();
  }

  struct Ended {
    std::optional<int> status;
    Clock::duration took{};  // from the last signal sent
    std::string log;
  };

  // One driver whose git_status of a workspace waits on a stalled mount (the
  // repository's HEAD commit object lies there) when it is sent `signals`,
  // each after the first once the driver no longer catches it (the exit has
  // begun).
  Ended end_while_held(const std::string& name, const std::vector<int>& signals) {
    testing::StallingMount& stalled = mount();
    GitTestRepository project;
    project.commit("first");
    const std::string head = project.head();
    const fs::path stored = project.path() / ".git/objects" / head.substr(0, 2) / head.substr(2);
    fs::remove(stored);
    fs::create_symlink(stalled.path() / "object", stored);
    stalled.stall();

    DriverSession driver(root_ / "home", root_ / (name + ".stderr"),
                         {std::string("ZARIM_DRIVER_SANDBOX_LAUNCHER=") + ZARIM_SANDBOX_LAUNCHER_PATH,
                          "TMPDIR=" + (root_ / "tmp").string()});
    EXPECT_TRUE(driver.started());
    // Once the store is open every audited command is stored as it is
    // answered (before, it is only kept in memory).
    std::string code;
    EXPECT_TRUE(wait_until([&] {
      const Json r = driver.send(Json{{"cmd", "receipt_device_capability"}, {"args", {{"request", Json::object()}}}});
      code = r.contains("ok") ? "ok" : r.dump();
      return code == "ok";
    })) << code;
    driver.send(Json{{"script", {{"picker", Json::array({project.path().string()})}}}});
    const Json opened = driver.send(Json{{"cmd", "pick_and_open_workspace"}, {"args", {{"request", Json::object()}}}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump();
    if (!opened.contains("ok")) return {};
    const std::string id = opened["ok"]["data"]["workspace"]["id"];
    driver.post(Json{{"cmd", "git_status"}, {"args", {{"request", {{"workspaceId", id}}}}}});
    EXPECT_TRUE(wait_until([&] { return stalled.held() > 0; })) << "git never waited on the mount";

    Clock::time_point sent = Clock::now();
    for (std::size_t i = 0; i < signals.size(); ++i) {
      if (i > 0) {
        EXPECT_TRUE(wait_until([&] { return !caught(driver.pid(), signals[i]); }));
      }
      sent = Clock::now();
      ::kill(driver.pid(), signals[i]);
    }
    Ended ended;
    ended.status = driver.ended_within(kExitBound);
    ended.took = Clock::now() - sent;
    ended.log = driver.stderr_text();
    std::cout << "[ stalled  ] ended " << std::chrono::duration_cast<std::chrono::milliseconds>(ended.took).count()
              << " ms after the last signal" << std::endl;
    // A driver that does not end is killed; it may still wait for the mount.
    if (!ended.status) ::kill(driver.pid(), SIGKILL);
    return ended;
  }

  // A new start on the same home and temporary folder: it answers at once,
  // and removes what a driver ended by a second signal left behind (its
  // private folder).
  void next_start_answers() {
    DriverSession next(root_ / "home", root_ / "next.stderr",
                       {std::string("ZARIM_DRIVER_SANDBOX_LAUNCHER=") + ZARIM_SANDBOX_LAUNCHER_PATH,
                        "TMPDIR=" + (root_ / "tmp").string()});
    ASSERT_TRUE(next.started());
    std::string code;
    EXPECT_TRUE(wait_until([&] {
      const Json r = next.send(Json{{"cmd", "receipt_device_capability"}, {"args", {{"request", Json::object()}}}});
      code = r.contains("ok") ? "ok" : r.dump();
      return code == "ok";
    })) << code;
    EXPECT_EQ(next.end(), 0);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << fs::directory_iterator(root_ / "tmp")->path();
  }

  // The events of `action` in the store the drivers share.
  std::size_t stored(const std::string& action) {
    auto store = open_receipt_store(root_ / "home/Library/Application Support/ai.zarim.code", {});
    EXPECT_TRUE(store.ok()) << store.error().message;
    if (!store.ok()) return 0;
    std::lock_guard lock((*store)->audit_mutex);
    std::size_t n = 0;
    for (const auto& e : (*store)->audit.events) n += e.action == action;
    return n;
  }

  fs::path root_;
  std::vector<std::unique_ptr<testing::StallingMount>> mounts_;
  std::unique_ptr<testing::PrivateKeyring> keyring_;
};

TEST_F(StalledMountExit, EachTerminationSignalEndsTheDriverWithinItsBound) {
  const struct {
    const char* name;
    int number;
  } signals[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}};
  std::size_t round = 0;
  for (const auto& s : signals) {
    SCOPED_TRACE(s.name);
    ++round;
    const Ended ended = end_while_held(s.name, {s.number});
    ASSERT_TRUE(ended.status.has_value()) << "still running " << kExitBound.count() << " s later:\n" << ended.log;
    EXPECT_EQ(*ended.status, 0) << ended.log;
    // The git process left waiting is named.
    EXPECT_NE(ended.log.find("/usr/bin/git (process group"), std::string::npos) << ended.log;
    EXPECT_NE(ended.log.find("did not end within"), std::string::npos) << ended.log;
    for (const char* unwanted : {"Sanitizer", "runtime error", "left behind", "still opening"}) {
      EXPECT_EQ(ended.log.find(unwanted), std::string::npos) << ended.log;
    }
    // What completed is stored: each opening, and each status the exit ended.
    EXPECT_EQ(stored("pick_and_open_workspace"), round);
    EXPECT_EQ(stored("git_status"), round);
    EXPECT_TRUE(fs::is_empty(root_ / "tmp")) << fs::directory_iterator(root_ / "tmp")->path();
  }
  next_start_answers();
}

// A second signal, of the same kind or another, ends the driver at once,
// while its exit still waits for the git process's grace.
TEST_F(StalledMountExit, ASecondSignalEndsTheDriverAtOnce) {
  const struct {
    const char* name;
    int first;
    int second;
  } pairs[] = {{"SIGTERM twice", SIGTERM, SIGTERM}, {"SIGHUP then SIGINT", SIGHUP, SIGINT}};
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    const Ended ended = end_while_held(std::to_string(p.first) + "-" + std::to_string(p.second), {p.first, p.second});
    ASSERT_TRUE(ended.status.has_value()) << ended.log;
    EXPECT_EQ(*ended.status, 128 + p.second) << ended.log;
    EXPECT_LT(ended.took, kAtOnce);
  }
  // The openings had completed: they are stored.
  EXPECT_EQ(stored("pick_and_open_workspace"), 2u);
  next_start_answers();
}

// A workspace whose own folder is the silent mount, a read of it waiting in
// the kernel, or a save of it on a mount that still reads but takes its
// writes and never answers them, or a save of it on a mount that answers
// nothing at all, its root's attributes included (the save waits at its
// first look at the folder), or the opening of a folder on a mount that
// answers nothing:
// each termination signal ends the driver at once; the waiting thread, which
// no signal frees, ends with the mount, and then the driver's status is 0
// and its private folder is gone. What completed is in the store, the save's
// receipt is applied, failed or in doubt at the next start, never lost, and
// the next start answers at once. Saves and an opening, as an ordinary
// user's driver too.
TEST_F(StalledMountExit, ATerminationSignalEndsTheDriverWhileAReadASaveOrAnOpeningOfItsFolderWaits) {
  enum class Waiting { kRead, kSave, kSaveOnASilentMount, kOpening };
  const struct {
    const char* name;
    Waiting waiting;
    int number;
    bool as_user;  // the driver runs as an ordinary user (nobody), with a home and keyring of its own
  } cases[] = {{"a read, SIGTERM", Waiting::kRead, SIGTERM, false},
               {"a read, SIGINT", Waiting::kRead, SIGINT, false},
               {"a save, SIGTERM", Waiting::kSave, SIGTERM, false},
               {"a save on a silent mount, SIGTERM", Waiting::kSaveOnASilentMount, SIGTERM, false},
               {"a save on a silent mount, SIGINT", Waiting::kSaveOnASilentMount, SIGINT, false},
               {"an opening, SIGINT", Waiting::kOpening, SIGINT, false},
               {"a save as an ordinary user, SIGTERM", Waiting::kSave, SIGTERM, true},
               {"a save on a silent mount as an ordinary user, SIGTERM", Waiting::kSaveOnASilentMount, SIGTERM,
                true},
               {"an opening as an ordinary user, SIGINT", Waiting::kOpening, SIGINT, true}};
  std::size_t round = 0;
  std::size_t opened_rounds = 0;
  std::size_t read_rounds = 0;
  std::vector<std::string> saves;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    testing::StallingMount& silent = mount();
    // An ordinary user's driver has a home, a keyring and a store of its own
    // each round.
    const std::string user_round = "-user-" + std::to_string(round);
    const fs::path home = root_ / (c.as_user ? "home" + user_round : "home");
    const fs::path tmp = root_ / (c.as_user ? "tmp" + user_round : "tmp");
    std::vector<std::string> program = {ZARIM_IPC_DRIVER_PATH};
    std::optional<UserKeyring> user_keyring;
    if (c.as_user) {
      fs::permissions(root_, fs::perms(0755));
      for (const fs::path& d : {home, tmp}) {
        fs::create_directories(d);
        ASSERT_EQ(::chown(d.c_str(), testing::kNobody, testing::kNobody), 0) << d;
      }
      user_keyring.emplace(root_ / ("keyring" + user_round));
      ASSERT_TRUE(user_keyring->keyring.ready());
      program = testing::as_user_prefix(testing::kNobody);
      program.push_back(ZARIM_IPC_DRIVER_PATH);
    }
    // The leak check at the end stops every thread, and one waiting on the
    // silent mount never stops: the driver is run without it.
    DriverSession driver(home, root_ / ("waiting-" + std::to_string(round) + ".stderr"),
                         {std::string("ZARIM_DRIVER_SANDBOX_LAUNCHER=") + ZARIM_SANDBOX_LAUNCHER_PATH,
                          "TMPDIR=" + tmp.string(), "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
                         program);
    ASSERT_TRUE(driver.started());
    std::string code;
    ASSERT_TRUE(wait_until([&] {
      const Json r = driver.send(Json{{"cmd", "receipt_device_capability"}, {"args", {{"request", Json::object()}}}});
      code = r.contains("ok") ? "ok" : r.dump();
      return code == "ok";
    })) << code;
    driver.send(Json{{"script", {{"picker", Json::array({silent.path().string()})}}}});
    const Json pick = Json{{"cmd", "pick_and_open_workspace"}, {"args", {{"request", Json::object()}}}};
    if (c.waiting == Waiting::kOpening) {
      silent.stall();
      driver.post(pick);
    } else {
      const Json opened = driver.send(pick);
      ASSERT_TRUE(opened.contains("ok")) << opened.dump();
      if (!c.as_user) ++opened_rounds;
      const std::string id = opened["ok"]["data"]["workspace"]["id"];
      if (c.waiting == Waiting::kRead) {
        ++read_rounds;  // as root only
        silent.stall();
        driver.post(Json{{"cmd", "read_workspace_file"}, {"args", {{"request", {{"workspaceId", id}, {"path", "a"}}}}}});
      } else {
        silent.stall(c.waiting == Waiting::kSave ? testing::StallingMount::Stall::kWrites
                                                 : testing::StallingMount::Stall::kTaken);
        const std::string operation = "op-stalled-save-" + std::to_string(round);
        if (!c.as_user) saves.push_back(operation);
        driver.post(Json{{"cmd", "write_workspace_file"},
                         {"args", {{"request", {{"operationId", operation}, {"workspaceId", id}, {"path", "a"},
                                                {"content", "saved"}, {"permissionMode", "trusted"}}}}}});
      }
    }
    ASSERT_TRUE(wait_until([&] { return silent.held() > 0; })) << "nothing waited on the mount";
    const fs::path private_folder = testing::private_folder_of(driver.pid());
    EXPECT_FALSE(private_folder.empty()) << "the driver holds no private folder";

    const Clock::time_point sent = Clock::now();
    ::kill(driver.pid(), c.number);
    const bool ended = testing::poll_until([&] { return testing::process_exited(driver.pid()); }, kExitBound);
    const auto took = Clock::now() - sent;
    std::cout << "[ stalled  ] exited " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms after the signal" << std::endl;
    // The mount answers at last: the waiting thread ends, and with it the
    // process.
    silent.release();
    const std::optional<int> status = driver.ended_within(kExitBound);
    const std::string log = driver.stderr_text();
    if (!status) ::kill(driver.pid(), SIGKILL);
    EXPECT_TRUE(ended) << "still running " << kExitBound.count() << " s after the signal:\n" << log;
    ASSERT_TRUE(status.has_value()) << log;
    EXPECT_EQ(*status, 0) << log;
    for (const char* unwanted : {"Sanitizer", "runtime error", "left behind", "still opening"}) {
      EXPECT_EQ(log.find(unwanted), std::string::npos) << log;
    }
    if (c.waiting == Waiting::kRead) {
      // The read was answered as one of a closed workspace, and stored so.
      const std::string answered = driver.reply(1000);
      EXPECT_NE(answered.find(R"("code":"workspace_not_open")"), std::string::npos) << answered;
    }
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();
    EXPECT_FALSE(fs::exists(private_folder)) << private_folder << " was left behind";
    if (c.as_user) continue;
    // An opening given up at the end is answered unaudited, as a cancelled
    // task is.
    EXPECT_EQ(stored("pick_and_open_workspace"), opened_rounds);
    EXPECT_EQ(stored("read_workspace_file"), read_rounds);
  }
  next_start_answers();
  // Opened again after the start that found them: in doubt unless the write
  // recorded its outcome before the end.
  auto store = open_receipt_store(root_ / "home/Library/Application Support/ai.zarim.code", {});
  ASSERT_TRUE(store.ok()) << store.error().message;
  std::lock_guard lock((*store)->receipt_mutex);
  for (const std::string& operation : saves) {
    auto it = (*store)->receipts.receipts.find(operation);
    ASSERT_NE(it, (*store)->receipts.receipts.end()) << operation << " was lost";
    const std::string_view state = receipt_state_wire_name(it->second.state);
    EXPECT_TRUE(state == "ambiguous" || state == "failed" || state == "committed") << operation << ": " << state;
  }
}

}  // namespace
}  // namespace zarim
