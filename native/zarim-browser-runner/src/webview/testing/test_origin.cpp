/*
 * Runs the test server as a child process and reads back what it was asked for. start() spawns it,
 * waits for the port line on a pipe and returns an object only once that line has arrived. The
 * destructor kills the process group, reaps the child and deletes the log.
 */
#include "native/zarim-browser-runner/src/webview/testing/test_origin.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>

namespace zarim::browser_runner::testing {

std::unique_ptr<TestOrigin> TestOrigin::start(const std::string& directory, std::uint16_t port) {
  auto origin = std::unique_ptr<TestOrigin>(new TestOrigin());
  // One log per server: named after this process and the object's address.
  origin->log_path_ = directory + "/origin-" + std::to_string(::getpid()) + "-" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(origin.get())) + ".log";
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy that dup2 places on
  // its standard output.
  if (::pipe2(out, O_CLOEXEC) != 0) return nullptr;
  const std::string program = ZARIM_RUNNER_WEBVIEW_TEST_ORIGIN;
  const std::string port_text = std::to_string(port);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(port_text.c_str()),
                  const_cast<char*>(origin->log_path_.c_str()), nullptr};
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  // Group 0 makes the child's pid its group id too, which the destructor relies on when it signals
  // -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const int rc = posix_spawn(&origin->pid_, program.c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    // Keeps the destructor from signalling or waiting for a process that was never started.
    origin->pid_ = -1;
    ::close(out[0]);
    return nullptr;
  }
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  // The parent's write end is already closed, so a server that exits early gives end of file here.
  // The ten seconds apply to each wait, not to the whole line.
  while (::poll(&p, 1, 10000) > 0) {
    char c;
    if (::read(out[0], &c, 1) != 1 || c == '\n') break;
    line += c;
  }
  ::close(out[0]);
  if (line.empty()) return nullptr;  // the destructor ends the group
  origin->port_ = static_cast<std::uint16_t>(std::stoul(line));
  return origin;
}

TestOrigin::~TestOrigin() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(log_path_.c_str());
}

// Opens the log afresh on each call, so later requests show up; a log that cannot be opened gives
// an empty list.
std::vector<std::string> TestOrigin::requested_paths() const {
  std::vector<std::string> paths;
  std::ifstream in(log_path_);
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  return paths;
}

}  // namespace zarim::browser_runner::testing
