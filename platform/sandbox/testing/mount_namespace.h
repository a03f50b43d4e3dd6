#pragma once
// Test support: a process that holds a mount namespace of its own, private
// from the machine's (nothing made in it shows outside), with the given mounts
// made in it, in their order; commands enter it through nsenter. The
// namespace ends with the object.

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim::testing_support {

struct NamespaceMount {
  // A bind of `source` at `target`.
  NamespaceMount(std::filesystem::path from, std::filesystem::path at)
      : source(std::move(from)), target(std::move(at)) {}
  // A new mount of the file system `type` at `target`, `source` and `options`
  // as mount(2) takes them (an overlay: "overlay" and its layers).
  NamespaceMount(std::filesystem::path from, std::filesystem::path at, std::string kind, std::string data)
      : source(std::move(from)), target(std::move(at)), type(std::move(kind)), options(std::move(data)) {}

  std::filesystem::path source;
  std::filesystem::path target;
  std::string type;  // empty for a bind
  std::string options;
};

class MountNamespace {
 public:
  explicit MountNamespace(const std::vector<NamespaceMount>& mounts) {
    int ready[2], hold[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(hold, O_CLOEXEC) != 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      return;
    }
    // Plain strings before the fork: the child only makes system calls.
    struct Made {
      std::string source, target, type, options;
    };
    std::vector<Made> made;
    for (const auto& m : mounts) made.push_back({m.source.string(), m.target.string(), m.type, m.options});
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
      // Which step failed (-1: the namespace itself) and why; {0, 0} when
      // every mount was made.
      int outcome[2] = {0, 0};
      if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        outcome[0] = -1;
        outcome[1] = errno;
      }
      for (std::size_t i = 0; i < made.size() && outcome[1] == 0; ++i) {
        const Made& m = made[i];
        const bool bind = m.type.empty();
        if (::mount(m.source.c_str(), m.target.c_str(), bind ? nullptr : m.type.c_str(), bind ? MS_BIND : 0,
                    bind ? nullptr : m.options.c_str()) != 0) {
          outcome[0] = static_cast<int>(i);
          outcome[1] = errno;
        }
      }
      (void)!::write(ready[1], outcome, sizeof outcome);
      char byte;
      while (::read(hold[0], &byte, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_.reset(hold[1]);
    int outcome[2] = {-1, 0};
    if (pid_ < 0 || ::read(ready[0], outcome, sizeof outcome) != static_cast<ssize_t>(sizeof outcome)) {
      problem_ = "the test's mount namespace was not made";
    } else if (outcome[1] != 0) {
      problem_ = outcome[0] < 0 ? std::string("making the test's mount namespace")
                                : "mounting " + made[static_cast<std::size_t>(outcome[0])].target +
                                      " in the test's mount namespace";
      problem_ += std::string(": ") + std::strerror(outcome[1]);
    }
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
  // The process that holds it: its tree is /proc/<pid>/root.
  pid_t pid() const { return pid_; }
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
