#pragma once
// Test support: a process that holds a mount namespace of its own, private
// from the machine's (nothing made in it shows outside), with the given binds
// made in it; commands enter it through nsenter. The namespace ends with the
// object.

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim::testing_support {

class MountNamespace {
 public:
  explicit MountNamespace(const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& binds) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [from, to] : binds) pairs.emplace_back(from.string(), to.string());
    pid_ = ::fork();
    if (pid_ == 0) {
      // Nothing of the test's but its two pipes: no pipe another process
      // waits to see closed stays open in it.
      const unsigned low = static_cast<unsigned>(std::min(ready[1], hold[0]));
      const unsigned high = static_cast<unsigned>(std::max(ready[1], hold[0]));
      ::close_range(3, low - 1, 0);
      ::close_range(low + 1, high - 1, 0);
      ::close_range(high + 1, ~0U, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      char result = 'y';
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        result = 'n';
      }
      for (const auto& [from, to] : pairs) {
        if (result == 'y' && ::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) result = 'n';
      }
      (void)!::write(ready[1], &result, 1);
      char byte;
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_.reset(hold[1]);
    char result = 'n';
    if (pid_ < 0 || ::read(ready[0], &result, 1) != 1 || result != 'y') problem_ = "the test's mount namespace was not made";
    ::close(ready[0]);
  }
  ~MountNamespace() {
    hold_.reset();
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  bool ready() const { return pid_ > 0 && problem_.empty(); }
  const std::string& problem() const { return problem_; }
  // What a command is run through to run in the namespace, in `cwd` there
  // (in "/" without one).
  std::vector<std::string> enter(const std::filesystem::path& cwd = "/") const {
    return {"/usr/bin/nsenter", "--mount=/proc/" + std::to_string(pid_) + "/ns/mnt", "--wdns=" + cwd.string(), "--"};
  }

 private:
  pid_t pid_ = -1;
  UniqueFd hold_;
  std::string problem_;
};

}  // namespace zarim::testing_support
