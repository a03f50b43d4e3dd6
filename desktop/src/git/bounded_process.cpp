/*
 * Runs one program to its end or its deadline and hands back what it printed. The start is
 * prepared through spawn file actions and attributes; then a single loop on the calling thread
 * checks for the child's exit without blocking, sleeps in poll, and drains both pipes into the
 * outcome. A normal finish needs both the child reaped and both streams ended, since either can
 * come first. The deadline and a failed poll leave the loop early, and both kill the process group
 * and wait for the child before returning.
 */
#include "desktop/src/git/bounded_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

namespace {

using Clock = std::chrono::steady_clock;

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnAttributes {
  posix_spawnattr_t value;
  bool live = false;
  SpawnAttributes() { live = posix_spawnattr_init(&value) == 0; }
  ~SpawnAttributes() {
    if (live) posix_spawnattr_destroy(&value);
  }
};

struct SpawnFileActions {
  posix_spawn_file_actions_t value;
  bool live = false;
  SpawnFileActions() { live = posix_spawn_file_actions_init(&value) == 0; }
  ~SpawnFileActions() {
    if (live) posix_spawn_file_actions_destroy(&value);
  }
};

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a stray
  // copy of a write end would hold back the end of the stream. The copies that adddup2 makes at 1
  // and 2 do not carry the flag, so the child keeps those.
  if (pipe2(fds, O_CLOEXEC) != 0) return io_api_error_errno("Unable to create a process pipe", errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// One captured stream: bytes up to the bound are kept, the rest drained.
struct Capture {
  UniqueFd fd;
  // Points into the caller's outcome, as truncated does, so a Capture must not outlive it.
  std::string* text;
  bool* truncated;
  std::size_t limit;
  bool open = true;

  // Reads until the pipe is empty for now (open stays true) or has ended (open becomes false). The
  // descriptor must be non-blocking, or the read after the last available byte would hang past the
  // deadline.
  void drain() {
    std::array<char, 16384> buffer;
    for (;;) {
      ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n > 0) {
        // With a limit of 65536 and 60000 bytes held, a read of 16384 keeps 5536 and sets
        // truncated. A stream of exactly 65536 bytes leaves the flag false.
        std::size_t room = limit > text->size() ? limit - text->size() : 0;
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        text->append(buffer.data(), keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      open = false;  // end of stream, or a read error that ends it
      fd.reset();
      return;
    }
  }
};

// A descriptor that becomes readable when the child exits; invalid where the
// kernel has none (the loop then checks the child on a short tick).
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  long fd = syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return UniqueFd(static_cast<int>(fd));
  }
#endif
  (void)pid;
  return UniqueFd();
}

// An exit with 3 gives 3; a program ended by a signal gives no value.
std::optional<int> exit_status_of(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  return std::nullopt;
}

}  // namespace

Result<BoundedProcessOutcome> run_bounded_process(const BoundedProcessSpec& spec) {
  const auto started = Clock::now();
  // Counted from before the pipes and the spawn, so the set-up uses up part of the time-out too.
  const auto deadline = started + spec.timeout;
  BoundedProcessOutcome outcome;

  ZARIM_ASSIGN_OR_RETURN(Pipe out, make_pipe());
  ZARIM_ASSIGN_OR_RETURN(Pipe err, make_pipe());

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.live || !attributes.live) {
    return io_api_error_errno("Unable to prepare the process start", ENOMEM);
  }
  // The posix_spawn functions return their error number instead of setting errno, so rc carries
  // the first failure past the remaining steps to the one check below.
  int rc = posix_spawn_file_actions_addopen(&actions.value, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, out.write.get(), STDOUT_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, err.write.get(), STDERR_FILENO);
  if (rc == 0 && !spec.working_directory.empty()) {
    // Takes effect in the child only; the calling process keeps its own directory. A directory
    // that cannot be entered shows up as a failure of posix_spawn.
    rc = posix_spawn_file_actions_addchdir_np(&actions.value, spec.working_directory.c_str());
  }
  // A fresh process group, so that a time-out ends everything the program
  // started; default dispositions, so an ignored SIGPIPE is not inherited.
  sigset_t all_signals;
  sigset_t no_signals;
  sigfillset(&all_signals);
  sigemptyset(&no_signals);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes.value, 0);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes.value, &all_signals);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes.value, &no_signals);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&attributes.value,
                                  POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  if (rc != 0) return io_api_error_errno("Unable to prepare the process start", rc);

  std::vector<std::string> argv_text;
  argv_text.reserve(spec.arguments.size() + 1);
  argv_text.push_back(spec.program.string());
  argv_text.insert(argv_text.end(), spec.arguments.begin(), spec.arguments.end());
  std::vector<char*> argv;
  // argv and envp hold bare pointers into argv_text and env_text, so neither vector may change or
  // go away before posix_spawn returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = spec.environment;
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, spec.program.c_str(), &actions.value, &attributes.value, argv.data(),
                   envp.data());
  if (rc != 0) return io_api_error_errno("Unable to start " + spec.program.string(), rc);
  // The parent must drop its write ends: while it held them, the reads would never see the end of
  // the stream and each run would last until the deadline.
  out.write.reset();
  err.write.reset();

  Capture captures[2] = {
      {std::move(out.read), &outcome.standard_output, &outcome.output_truncated, spec.max_output_bytes},
      {std::move(err.read), &outcome.standard_error, &outcome.error_truncated, spec.max_output_bytes},
  };
  for (auto& c : captures) fcntl(c.fd.get(), F_SETFL, fcntl(c.fd.get(), F_GETFL) | O_NONBLOCK);
  UniqueFd pidfd = open_pidfd(pid);

  bool reaped = false;
  int wait_status = 0;
  for (;;) {
    if (!reaped) {
      // Skipped once reaped, because the kernel may by then have given the pid to another process.
      pid_t r = waitpid(pid, &wait_status, WNOHANG);
      if (r == pid) reaped = true;
    }
    if (reaped && !captures[0].open && !captures[1].open) break;

    const auto now = Clock::now();
    if (now >= deadline) {
      // The child may be gone already while something it started still holds
      // the pipes; the group outlives its leader, so killing it reaches them.
      ::kill(-pid, SIGKILL);
      if (!reaped) {
        while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
      }
      outcome.timed_out = true;
      // A time-out reports no exit status, even when the program itself had already exited with
      // one.
      outcome.exit_status.reset();
      outcome.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
      return outcome;
    }

    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    Capture* order[2] = {nullptr, nullptr};
    for (auto& c : captures) {
      if (!c.open) continue;
      // Maps a poll slot back to its stream: once standard output has ended, slot 0 belongs to
      // standard error.
      order[count] = &c;
      fds[count++] = pollfd{c.fd.get(), POLLIN, 0};
    }
    const nfds_t capture_count = count;
    if (!reaped && pidfd.valid()) fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
    // The cast rounds down, so 0.4 ms left would become a poll of 0 and a busy loop; adding 1
    // makes it sleep past the deadline instead.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    // Without a pidfd the child's exit is only seen by polling for it.
    if (!reaped && !pidfd.valid()) remaining = std::min<long long>(remaining, 10);
    int ready = ::poll(fds.data(), count, static_cast<int>(remaining));
    if (ready < 0 && errno != EINTR) {
      const int poll_error = errno;
      ::kill(-pid, SIGKILL);
      if (!reaped) {
        while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
        }
      }
      return io_api_error_errno("Unable to wait for " + spec.program.string(), poll_error);
    }
    for (nfds_t i = 0; i < capture_count; ++i) {
      // Any event counts, not just POLLIN: a closed pipe may report POLLHUP alone, and only a read
      // that finds the end clears open.
      if (fds[i].revents != 0) order[i]->drain();
    }
  }

  outcome.exit_status = exit_status_of(wait_status);
  outcome.duration = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return outcome;
}

}  // namespace zarim
