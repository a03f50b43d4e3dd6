/*
 * Runs Xvfb as a child process and learns its display number over a pipe. The child inherits the
 * write end and reports there, while the parent reads digits up to the newline and turns "99\n"
 * into the name ":99". The resulting object owns the process, which its destructor ends and reaps.
 */
#include "desktop/app/testing/xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace zarim::testing {

std::unique_ptr<XvfbDisplay> XvfbDisplay::start(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", fd_text, "-screen", "0", screen,
                                   "-nolisten", "tcp", "-noreset"};
  // These pointers reach into the strings of args, so args must stay unchanged until posix_spawn
  // has returned.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end is handed to Xvfb under the same number, without CLOEXEC.
  posix_spawn_file_actions_adddup2(&actions, fds[1], fds[1]);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's copy closed, an Xvfb that exits early gives end of file at once instead of a
  // ten-second wait in poll.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return nullptr;
  }
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  while (poll(&p, 1, 10000) > 0) {
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  return std::unique_ptr<XvfbDisplay>(new XvfbDisplay(pid, ":" + number));
}

XvfbDisplay::~XvfbDisplay() {
  // Waiting after the signal leaves no zombie, and blocks until Xvfb has exited.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace zarim::testing
