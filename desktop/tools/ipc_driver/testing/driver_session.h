#pragma once
// Test support: zarim-ipc-driver (ZARIM_IPC_DRIVER_PATH) as a separate
// process talked to one line at a time, as a page would, and what a test
// needs around it: starting and ending helper processes, and waiting for
// what another process makes true. Header-only; for tests.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/testing/poll_until.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/tools/ipc_driver/testing/driver_process.h"

extern char** environ;

namespace zarim::testing {

// Starts `argv` with this process's environment, `env` taking precedence;
// standard input and output from `in` and to `out`, standard error to
// `err`. -1 when it could not be started.
inline pid_t spawn(std::vector<std::string> argv, const std::vector<std::string>& env, int in, int out,
                   const std::filesystem::path& err) {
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

inline void stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// The driver with a pipe on each side: one line in, one line out.
class DriverSession {
 public:
  // `program`: the driver, or a command that runs it (as another user, say).
  DriverSession(const std::filesystem::path& home, const std::filesystem::path& log,
                const std::vector<std::string>& env,
                const std::vector<std::string>& program = {ZARIM_IPC_DRIVER_PATH})
      : stderr_path_(log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> all = env;
    all.push_back("HOME=" + home.string());
    pid_ = spawn(program, all, in[0], out[1], log);
    ::close(in[0]);
    ::close(out[1]);
    to_.reset(in[1]);
    from_.reset(out[0]);
  }
  ~DriverSession() {
    to_.reset();
    stop(pid_);
  }
  bool started() const { return pid_ > 0 && to_ && from_; }
  pid_t pid() const { return pid_; }

  // The reply line, parsed; null when the driver has gone.
  Json send(const Json& line) {
    if (line.contains("script")) {
      write(line);
      return Json::object();
    }
    auto parsed = json_parse_keeping_duplicates(exchange(line));
    return parsed ? *parsed : Json();
  }

  // The next line written after `line`, whoever wrote it; empty when none
  // came within `bound_ms`.
  std::string exchange(const Json& line, int bound_ms = 60000) {
    if (!write(line)) return {};
    return read_reply_line(from_.get(), buffer_, bound_ms);
  }

  // Sends `line` without waiting for its reply; reply() reads it later.
  bool post(const Json& line) { return write(line); }
  // The next line the driver writes; empty when none came within `bound_ms`.
  std::string reply(int bound_ms = 60000) { return read_reply_line(from_.get(), buffer_, bound_ms); }

  // The driver's exit status (128 + signal) once it has ended, waited for at
  // most `bound`; nullopt when it is still running then.
  std::optional<int> ended_within(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    do {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        to_.reset();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }

  // Closes the input, or with `signal` sends it and leaves the input open,
  // and waits for the driver's exit status (128 + signal). `usage`, when
  // given, receives the driver's resource use and that of every process it
  // waited for (ru_maxrss: the largest of them).
  int end(int signal = 0, rusage* usage = nullptr) {
    if (signal != 0) {
      ::kill(pid_, signal);
    } else {
      to_.reset();
    }
    int status = 0;
    if (::wait4(pid_, &status, 0, usage) != pid_) return -1;
    pid_ = -1;
    to_.reset();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string stderr_text() const {
    std::ifstream in(stderr_path_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  bool write(const Json& line) { return to_ && write_request_line(to_.get(), json_dump(line)); }
  pid_t pid_ = -1;
  UniqueFd to_;
  UniqueFd from_;
  std::string buffer_;  // what the driver wrote past the last reply line
  std::filesystem::path stderr_path_;
};

// An `npm` in `tools` (put it first on the driver's PATH) whose `run dev`, a
// managed run's development server, serves its working directory (the
// workspace) on 127.0.0.1 until it is stopped, naming its port in the file
// "port" there once it listens.
inline void write_development_server(const std::filesystem::path& tools) {
  std::ofstream(tools / "npm") << "#!/usr/bin/python3\n"
                                  "import http.server, os\n"
                                  "server = http.server.ThreadingHTTPServer(('127.0.0.1', 0),"
                                  " http.server.SimpleHTTPRequestHandler)\n"
                                  "with open('port.part', 'w') as f: f.write(str(server.server_address[1]))\n"
                                  "os.rename('port.part', 'port')\n"
                                  "server.serve_forever()\n";
  std::filesystem::permissions(tools / "npm", std::filesystem::perms(0755));
}

// The time-out of a run that waits on a later step of its test: as long as
// ctest lets the test take. A run's default time-out (two minutes) can run
// out on a busy machine before the test gets to that step, and the run then
// ends for the test's timing, not for anything the product did.
inline constexpr int kRunWaitingOnItsTestMs = 600000;

// Waits, bounded, for what another process makes true.
inline bool wait_until(const std::function<bool()>& condition) {
  return poll_until(condition, std::chrono::seconds(60));
}

}  // namespace zarim::testing
