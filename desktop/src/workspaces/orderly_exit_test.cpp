// The driver's end, as the application's: a shell run that has just ended and
// a managed run still running when the input closes. The driver must exit 0
// with no sanitizer report, leave no run process or execution folder behind,
// and every completion event and receipt release must be in the store when
// it is opened again. ZARIM_ORDERLY_EXIT_ROUNDS repeats it (a few by default).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/src/receipts/receipt_store.h"

extern char** environ;

namespace zarim {
namespace {

namespace fs = std::filesystem;

// Starts `argv` with this process's environment, `env` taking precedence;
// standard input and output from `in` and to `out`, standard error to
// `err`. -1 when it could not be started.
pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, int in, int out,
            const fs::path& err) {
  std::vector<std::string> all = env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    const bool replaced = std::any_of(env.begin(), env.end(), [v](const std::string& mine) {
      return v.substr(0, v.find('=') + 1) == std::string_view(mine).substr(0, mine.find('=') + 1);
    });
    if (!replaced) all.emplace_back(v);
  }
  std::vector<char*> envp, args;
  for (auto& e : all) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// A session bus and an unlocked keyring of this test's own: every driver
// round and the reopening share its receipt keys, and no other test's store
// moves their rollback anchor.
class PrivateKeyring {
 public:
  explicit PrivateKeyring(const fs::path& dir) {
    fs::create_directories(dir / "run");
    fs::permissions(dir / "run", fs::perms::owner_all);
    int address[2];
    if (::pipe2(address, O_CLOEXEC) != 0) return;
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"}, {}, null_in,
                 address[1], dir / "bus.log");
    ::close(address[1]);
    std::FILE* read = ::fdopen(address[0], "r");
    char* line = nullptr;
    std::size_t size = 0;
    if (::getline(&line, &size, read) > 0) bus_address_ = std::string(line, std::strcspn(line, "\n"));
    std::free(line);
    std::fclose(read);
    if (bus_address_.empty()) return;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
    int password[2];
    if (::pipe2(password, O_CLOEXEC) != 0) return;
    keyring_ = spawn({"/usr/bin/gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string()}, password[0], null_in,
                     dir / "keyring.log");
    ::close(null_in);
    ::close(password[0]);
    (void)!::write(password[1], "orderly-exit", 12);
    ::close(password[1]);
    // Ready once the daemon owns its name and its default collection exists.
    for (;;) {
      if (keyring_ <= 0 || ::waitpid(keyring_, nullptr, WNOHANG) != 0) return;
      if (answers("--dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner "
                  "string:org.freedesktop.secrets", "boolean true") &&
          answers("--dest=org.freedesktop.secrets /org/freedesktop/secrets "
                  "org.freedesktop.Secret.Service.ReadAlias string:default", "/collection/")) {
        ready_ = true;
        return;
      }
    }
  }
  ~PrivateKeyring() {
    stop(keyring_);
    stop(bus_);
  }
  bool ready() const { return ready_; }

 private:
  static bool answers(const std::string& call, const std::string& expected) {
    std::string command = "dbus-send --session --print-reply " + call + " 2>/dev/null";
    std::FILE* out = ::popen(command.c_str(), "r");
    if (!out) return false;
    std::string text;
    char buffer[512];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) text.append(buffer, n);
    ::pclose(out);
    return text.find(expected) != std::string::npos;
  }
  pid_t bus_ = -1, keyring_ = -1;
  std::string bus_address_;
  bool ready_ = false;
};

// The driver with a pipe on each side: one line in, one line out.
class DriverSession {
 public:
  DriverSession(const fs::path& home, const fs::path& log, const std::vector<std::string>& env) : stderr_path_(log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = env;
    all.push_back("HOME=" + home.string());
    pid_ = spawn({ZARIM_IPC_DRIVER_PATH}, all, in[0], out[1], log);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~DriverSession() {
    close_input();
    if (from_) std::fclose(from_);
    stop(pid_);
  }
  bool started() const { return pid_ > 0 && to_ && from_; }

  // The reply line, parsed; null when the driver has gone.
  Json send(const Json& line) {
    std::string text = json_dump(line) + "\n";
    if (!to_ || std::fputs(text.c_str(), to_) < 0 || std::fflush(to_) != 0) return Json();
    if (line.contains("script")) return Json::object();
    char* reply = nullptr;
    std::size_t size = 0;
    ssize_t n = ::getline(&reply, &size, from_);
    std::string got = n > 0 ? std::string(reply, static_cast<std::size_t>(n)) : std::string();
    std::free(reply);
    auto parsed = json_parse_keeping_duplicates(got);
    return parsed ? *parsed : Json();
  }

  // Closes the input and waits for the driver's exit status (128 + signal).
  int end() {
    close_input();
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string stderr_text() const {
    std::ifstream in(stderr_path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  void close_input() {
    if (to_) std::fclose(to_);
    to_ = nullptr;
  }
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
  fs::path stderr_path_;
};

// Processes whose command line names `marker`.
std::vector<std::string> processes_naming(const std::string& marker) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    if (cmdline.find(marker) != std::string::npos) found.push_back(pid + ": " + cmdline);
  }
  return found;
}

int rounds() {
  const char* text = std::getenv("ZARIM_ORDERLY_EXIT_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 3;
}

class OrderlyExit : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the build tree's launcher passes the driver's check only when root's";
    char pattern[] = "/tmp/zarim-orderly-exit-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = fs::canonical(pattern);
    keyring_ = std::make_unique<PrivateKeyring>(root_ / "keyring");
    ASSERT_TRUE(keyring_->ready()) << "no private session bus and keyring (dbus-daemon, gnome-keyring-daemon)";
  }
  void TearDown() override {
    keyring_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // One driver from start to end, in the home every round shares (its store
  // goes on from round to round); failures name the round.
  void round(int n) {
    SCOPED_TRACE("round " + std::to_string(n));
    const std::string tag = std::to_string(1000 + n);
    const fs::path home = root_ / "home", scratch = root_ / ("round-" + tag);
    const fs::path project = home / ("project-" + tag), tools = scratch / "tools", tmp = scratch / "tmp";
    for (const auto& d : {project, tools, tmp}) fs::create_directories(d);
    const std::string shell_run = "shell-run-exit-" + tag, managed_run = "managed-run-exit-" + tag;
    // The managed run's development server: runs until it is stopped.
    std::ofstream(tools / "npm") << "#!/bin/sh\necho ready\nwhile :; do sleep 0.05; done\n";
    fs::permissions(tools / "npm", fs::perms(0755));

    DriverSession driver(home, scratch / "driver.stderr", {"PATH=" + tools.string() + ":/usr/bin:/bin", "TMPDIR=" + tmp.string(),
                                std::string("ZARIM_DRIVER_SANDBOX_LAUNCHER=") + ZARIM_SANDBOX_LAUNCHER_PATH});
    ASSERT_TRUE(driver.started());
    driver.send(Json{{"script", {{"picker", Json::array({project.string()})}}}});
    Json opened = driver.send(Json{{"cmd", "pick_and_open_workspace"}, {"args", {{"request", Json::object()}}}});
    ASSERT_TRUE(opened.contains("ok")) << opened.dump();
    const std::string workspace = opened["ok"]["data"]["workspace"]["id"];

    // The first audited call starts the store's opening; the start is
    // answered once it is ready (nothing is dispatched before).
    driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    const Json shell{{"operationId", "operation-000001" + tag}, {"workspaceId", workspace},
                     {"runId", shell_run}, {"shell", "bash"}, {"command", "echo done"}};
    Json started;
    do {
      started = driver.send(Json{{"cmd", "start_shell_command"}, {"args", {{"request", shell}}}});
    } while (started.contains("error") && started["error"].is_object() &&
             started["error"].value("code", "") == "operation_receipt_initializing");
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    // Until the status shows the run ended; the worker may still be storing
    // its release and event when the input closes.
    for (;;) {
      Json status = driver.send(Json{{"cmd", "shell_command_status"},
                                     {"args", {{"request", {{"workspaceId", workspace}, {"runId", shell_run}}}}}});
      ASSERT_TRUE(status.contains("ok")) << status.dump();
      if (status["ok"]["data"]["phase"] != "running") break;
    }

    driver.send(Json{{"script", {{"dialogs", Json::array({"accept"})}}}});
    Json managed = driver.send(
        Json{{"cmd", "start_managed_command"},
             {"args", {{"request", {{"operationId", "operation-000002" + tag}, {"workspaceId", workspace},
                                    {"runId", managed_run}, {"presetId", "npmDev"}}}}}});
    ASSERT_TRUE(managed.contains("ok")) << managed.dump();
    EXPECT_FALSE(processes_naming(tools.string()).empty()) << "the managed run is not running";

    const int status = driver.end();
    EXPECT_EQ(status, 0);
    const std::string log = driver.stderr_text();
    EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error"), std::string::npos) << log;
    // Stopped and reaped before the exit, with its execution folder.
    EXPECT_EQ(processes_naming(tools.string()), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(tmp)) << fs::directory_iterator(tmp)->path();

    auto store = open_receipt_store(home / "Library/Application Support/ai.zarim.code", {});
    ASSERT_TRUE(store.ok()) << store.error().message;
    {
      std::lock_guard lock((*store)->audit_mutex);
      std::size_t shell_done = 0, managed_done = 0;
      for (const auto& e : (*store)->audit.events) {
        shell_done += e.action == "shell_command_complete";
        managed_done += e.action == "managed_command_complete";
      }
      EXPECT_EQ(shell_done, static_cast<std::size_t>(n + 1));
      EXPECT_EQ(managed_done, static_cast<std::size_t>(n + 1));
    }
    std::lock_guard lock((*store)->receipt_mutex);
    std::size_t released = 0;
    for (const auto& [id, r] : (*store)->receipts.receipts) {
      if (!r.run_id || (*r.run_id != shell_run && *r.run_id != managed_run)) continue;
      EXPECT_FALSE(r.active_reference) << *r.run_id << " was not released";
      released += !r.active_reference;
    }
    EXPECT_EQ(released, 2u);
  }

  fs::path root_;
  std::unique_ptr<PrivateKeyring> keyring_;
};

TEST_F(OrderlyExit, RunsEndedOrRunningAreStoppedRecordedAndReleasedBeforeTheDriverExits) {
  for (int n = 0; n < rounds() && !HasFailure(); ++n) round(n);
}

}  // namespace
}  // namespace zarim
