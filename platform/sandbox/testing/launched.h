#pragma once
// Test support: the built launcher spawned as the contained runner spawns it,
// its output, report and wait status collected.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/src/lib/unique_fd.h"
#include "platform/sandbox/sandbox_launcher.h"

extern char** environ;

namespace zarim::testing_support {

namespace fs = std::filesystem;

struct Launched {
  int status = -1;
  pid_t pid = -1;
  std::optional<std::string> report;
  std::string out;
  std::string err;

  bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

inline std::string read_all(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// Spawns the launcher as the contained runner does: its own session, the
// report pipe at descriptor 3, standard input from /dev/null.
// `environment` (NAME=value entries) replaces the caller's own when given.
inline Launched launch(const std::vector<std::string>& args, const fs::path& cwd,
                       const std::vector<std::string>* environment = nullptr) {
  int out[2], err[2], status[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(status, O_CLOEXEC), 0);
  UniqueFd out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]), st_r(status[0]), st_w(status[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
  posix_spawn_file_actions_adddup2(&actions, st_w.get(), 3);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  Launched l;
  std::vector<std::string> env_copy = environment != nullptr ? *environment : std::vector<std::string>{};
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&l.pid, argv[0], &actions, &attr, argv.data(), environment != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  out_w.reset();
  err_w.reset();
  st_w.reset();
  l.report = read_launch_report(st_r.get());
  l.out = read_all(out_r.get());
  l.err = read_all(err_r.get());
  l.status = reap_launch(l.pid).value_or(-1);
  return l;
}

}  // namespace zarim::testing_support
