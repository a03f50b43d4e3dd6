#pragma once
// Test support: the built launcher spawned as the contained runner spawns it,
// its output, report and wait status collected.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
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

// Spawns `args` in `cwd` as the contained runner spawns the launcher: its own
// session, default signal dispositions, `fds` at descriptors 0 to 3.
// `environment` (NAME=value entries) replaces the caller's own when given.
inline pid_t spawn_run(const std::vector<std::string>& args, const fs::path& cwd, const int (&fds)[4],
                       const std::vector<std::string>* environment = nullptr) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);
  for (int target = 0; target < 4; ++target) posix_spawn_file_actions_adddup2(&actions, fds[target], target);
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = environment != nullptr ? *environment : std::vector<std::string>{};
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environment != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

// Spawns the launcher as the contained runner does, standard input from
// /dev/null, and waits for its end.
inline Launched launch(const std::vector<std::string>& args, const fs::path& cwd,
                       const std::vector<std::string>* environment = nullptr) {
  int out[2], err[2], status[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(status, O_CLOEXEC), 0);
  UniqueFd out_r(out[0]), out_w(out[1]), err_r(err[0]), err_w(err[1]), st_r(status[0]), st_w(status[1]);
  UniqueFd input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Launched l;
  l.pid = spawn_run(args, cwd, {input.get(), out_w.get(), err_w.get(), st_w.get()}, environment);
  out_w.reset();
  err_w.reset();
  st_w.reset();
  l.report = read_launch_report(st_r.get());
  l.out = read_all(out_r.get());
  l.err = read_all(err_r.get());
  l.status = reap_launch(l.pid).value_or(-1);
  return l;
}

// A launch left running: its standard input a pipe the test holds (a program
// that watches it ends once the test closes it, or ends), its output and
// report read when the test wants them.
struct Running {
  pid_t pid = -1;
  UniqueFd input, out, err, report;

  // Closes the input and waits for the end; the rest of the output read.
  Launched finish() {
    input.reset();
    Launched l;
    l.pid = pid;
    l.report = read_launch_report(report.get());
    l.out = read_all(out.get());
    l.err = read_all(err.get());
    l.status = pid > 0 ? reap_launch(pid).value_or(-1) : -1;
    pid = -1;
    return l;
  }
  ~Running() {
    if (pid > 0) (void)finish();
  }
};

inline std::unique_ptr<Running> start(const std::vector<std::string>& args, const fs::path& cwd) {
  int in[2], out[2], err[2], status[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(status, O_CLOEXEC), 0);
  auto r = std::make_unique<Running>();
  UniqueFd in_r(in[0]), out_w(out[1]), err_w(err[1]), st_w(status[1]);
  r->input.reset(in[1]);
  r->out.reset(out[0]);
  r->err.reset(err[0]);
  r->report.reset(status[0]);
  r->pid = spawn_run(args, cwd, {in_r.get(), out_w.get(), err_w.get(), st_w.get()});
  return r;
}

}  // namespace zarim::testing_support
