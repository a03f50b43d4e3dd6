#pragma once
// Test support for browser sessions: a loopback server in a process group of
// its own (as a managed run's server is), a signed copy of a runner program
// with the launch settings that accept it, and the look at what a session
// leaves behind (runner processes, sandbox and socket directories).

#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/testing/poll_until.h"
#include "desktop/src/lib/testing/proc_files.h"
#include "desktop/src/process/process_registration.h"
#include "platform/code_signature/runner_signature.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim::testing {

// Waits (bounded) for a condition another thread or process makes true.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds bound = std::chrono::seconds(30)) {
  return poll_until(condition, bound);
}

// A development server listening on 127.0.0.1 in a process group of its own.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  ~LoopbackServer() { stop(); }

  // `options`: more of the stand-in's options ("--page <file>", "--log <file>").
  bool start(const std::filesystem::path& dir, std::uint16_t port = 0, const std::vector<std::string>& options = {}) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::vector<std::string> items = {ZARIM_LOOPBACK_SERVER_STAND_IN_PATH, dir.string(), "127.0.0.1"};
    if (port != 0) items.insert(items.end(), {"--port", std::to_string(port)});
    items.insert(items.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& item : items) argv.push_back(item.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    char* envp[] = {nullptr};
    const int rc = posix_spawn(&pid_, argv[0], nullptr, &attr, argv.data(), envp);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    if (!wait_until([&] { return std::filesystem::exists(dir / "port"); })) return false;
    int read_port = 0;
    std::ifstream(dir / "port") >> read_port;
    port_ = static_cast<std::uint16_t>(read_port);
    return port_ != 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  browser_link::LoopbackOrigin origin() const {
    return {"http://127.0.0.1:" + std::to_string(port_), port_};
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

// The registration of a managed run whose process is `server`, as the
// managed-run registry holds it.
inline ProcessRegistrationEntry managed_run_of(const std::string& workspace_id, const LoopbackServer& server) {
  ProcessRegistrationEntry run;
  run.workspace_id = workspace_id;
  run.pid->store(server.pid());
  run.process_group->store(server.pid());
  return run;
}

// A copy of `program` named zarim-browser-runner in `dir`, signed with a key
// made here; the settings name it, the launcher and `tmpdir`.
inline std::shared_ptr<RunnerLaunchSettings> signed_runner_copy(const std::string& program,
                                                                const std::filesystem::path& dir,
                                                                const std::string& launcher_path,
                                                                const std::filesystem::path& tmpdir,
                                                                std::filesystem::path& runner_path) {
  std::filesystem::create_directories(dir);
  runner_path = dir / "zarim-browser-runner";
  std::filesystem::copy_file(program, runner_path, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(runner_path, std::filesystem::perms(0755));
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return nullptr;
  const auto signature = sign_runner_file(runner_path.string(), key);
  Ed25519PublicKey public_key{};
  std::size_t length = public_key.size();
  const bool exported = EVP_PKEY_get_raw_public_key(key, public_key.data(), &length) == 1;
  EVP_PKEY_free(key);
  if (!signature || !exported) return nullptr;
  std::ofstream(runner_path.string() + ".sig") << *signature;
  const auto digest = sha256_of_file(runner_path.string());
  if (!digest) return nullptr;
  auto settings = std::make_shared<RunnerLaunchSettings>();
  settings->launcher =
      std::make_shared<const SandboxLauncher>(SandboxLauncher::for_testing(launcher_path, ::getuid()));
  settings->expected_digest_hex = hex_encode(std::span<const std::uint8_t>(digest->data(), digest->size()));
  settings->signing_key = public_key;
  settings->tmpdir = tmpdir.string();
  return settings;
}

// Processes this process started whose name begins with `name` (at most 15
// bytes), and the members of their groups.
inline std::set<pid_t> runner_processes(const std::string& name) {
  std::set<pid_t> leaders, all;
  struct Stat {
    pid_t pid, ppid, pgid;
    std::string comm;
    char state;
  };
  std::vector<Stat> stats;
  for (const pid_t pid : process_ids()) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(in, text)) continue;
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > text.size()) continue;
    Stat s{};
    s.pid = pid;
    s.comm = text.substr(open + 1, close - open - 1);
    s.state = text[close + 2];
    std::istringstream rest(text.substr(close + 4));
    rest >> s.ppid >> s.pgid;
    stats.push_back(s);
  }
  for (const auto& s : stats) {
    if (s.ppid == ::getpid() && s.comm == name.substr(0, 15) && s.state != 'Z') leaders.insert(s.pid);
  }
  for (const auto& s : stats) {
    if (leaders.contains(s.pgid) && s.state != 'Z') all.insert(s.pid);
  }
  return all;
}

// This process's socket directories ("/tmp/zarim-browser-ipc-<pid>-...").
inline std::size_t socket_directories() {
  const std::string prefix = "zarim-browser-ipc-" + std::to_string(::getpid()) + "-";
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    if (entry.path().filename().string().starts_with(prefix)) ++count;
  }
  return count;
}

inline bool gone(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace zarim::testing
