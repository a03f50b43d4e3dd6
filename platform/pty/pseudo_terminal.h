#pragma once
// A shell on a pseudo-terminal, the way forkpty sets one up: a new pair (the
// controlling end opened close-on-exec, so no other child ever inherits it),
// the child in a session of its own with the terminal end as its controlling
// terminal and standard input, output and error. Spawned with posix_spawn,
// so nothing runs between fork and exec in this multithreaded process.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/src/lib/stop_event.h"
#include "desktop/src/lib/unique_fd.h"

namespace zarim {

struct PtySize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// The controlling end. It is non-blocking: reads and writes wait with poll,
// so a write can be bounded in time while the reader blocks in another thread.
class PtyMaster {
 public:
  explicit PtyMaster(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

  // Waits for output and reads up to buffer.size() bytes; 0 at the end of the
  // stream (every terminal end closed), on an error, or once `stop` is set
  // (a process that left the shell's session may hold the terminal open for
  // ever).
  std::size_t read_some(std::span<char> buffer, const StopEvent& stop);
  // Writes every byte, waiting at most `bound` in all for the terminal to take
  // them. false on an error or when the bound passed (some bytes may have
  // been taken by then).
  bool write_all(std::string_view data, std::chrono::milliseconds bound);
  bool resize(PtySize size);

 private:
  UniqueFd fd_;
};

// The child on the terminal end: the leader of its own session and process
// group (both numbered by its pid).
class PtyChild {
 public:
  explicit PtyChild(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }

  // Blocks until the child ends and reaps it: its exit status, 128 + n when
  // signal n ended it; nullopt when it cannot be waited for.
  std::optional<std::uint32_t> wait();

  // Kills the child's process group and every other process of its session
  // (jobs the shell started in groups of their own included). Never fails;
  // safe after the child ended, and never signals a reused pid: the group is
  // signalled only while the child is unreaped, and a session id stays
  // reserved while any process of the session lives.
  void kill_session();

 private:
  pid_t pid_;
  std::mutex mutex_;
  bool reaped_ = false;  // guarded by mutex_
};

struct PtyCommand {
  std::filesystem::path program;  // run with no arguments
  // The folder the child starts in, entered through this descriptor (borrowed
  // until spawn_on_pty returns; close-on-exec, so that the shell does not keep
  // it, else the spawn fails with EINVAL), never by a name that may lead
  // elsewhere by then.
  int working_directory = -1;
  // Set in a copy of this process's environment, replacing inherited ones.
  std::vector<std::pair<std::string, std::string>> set_environment;
  // Left out of that copy.
  std::vector<std::string> unset_environment;
};

struct PtyProcess {
  std::shared_ptr<PtyMaster> master;
  std::shared_ptr<PtyChild> child;
};

enum class PtyFailureStep { kOpen, kSpawn };
struct PtyFailure {
  PtyFailureStep step;
  int error_number;
};

// Opens a pair of `size` and starts the command on it. Nothing is left
// behind on failure. The terminal end is not kept open here, so the output
// ends once the child and everything it started have let it go.
std::variant<PtyProcess, PtyFailure> spawn_on_pty(const PtyCommand& command, PtySize size);

// Another descriptor of the same controlling end (close-on-exec); for a
// reader thread's own handle. nullopt with errno set on failure.
std::optional<std::shared_ptr<PtyMaster>> clone_pty_master(const PtyMaster& master);

}  // namespace zarim
