#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <utility>

#include "platform/link_opener/link_opener.h"

extern char** environ;

namespace zarim {

namespace {

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  bool attr_ready = false;
  bool actions_ready = false;

  ~SpawnSetup() {
    if (attr_ready) posix_spawnattr_destroy(&attr);
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
  }
};

Status spawn_failure(const std::string& program, int error) {
  return io_api_error_errno("Could not start " + program, error);
}

}  // namespace

XdgLinkOpener::XdgLinkOpener(std::string program) : program_(std::move(program)) {}

Status XdgLinkOpener::open(const std::string& target) {
  SpawnSetup setup;
  int rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return spawn_failure(program_, rc);
  setup.attr_ready = true;
  rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return spawn_failure(program_, rc);
  setup.actions_ready = true;

  // The child starts with default signal dispositions and an empty mask: the
  // application ignores SIGPIPE, which the opener's own children must not
  // inherit.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  for (int fd = 0; rc == 0 && fd <= 2; ++fd) {
    rc = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  if (rc != 0) return spawn_failure(program_, rc);

  // One argument: the opener takes no "--", and every target it is handed
  // starts with a URL scheme, so it can never be read as an option.
  char* argv[] = {const_cast<char*>(program_.c_str()), const_cast<char*>(target.c_str()), nullptr};
  pid_t pid = -1;
  rc = posix_spawn(&pid, program_.c_str(), &setup.actions, &setup.attr, argv, environ);
  if (rc != 0) return spawn_failure(program_, rc);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return io_api_error_errno("Could not wait for " + program_, errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ok_status();
  std::string how = WIFEXITED(status) ? "exited with status " + std::to_string(WEXITSTATUS(status))
                                      : "ended by signal " + std::to_string(WTERMSIG(status));
  return new_api_error("link_open_failed", program_ + " " + how);
}

}  // namespace zarim
