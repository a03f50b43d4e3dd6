#include "desktop/src/process/contained_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>
#include <unordered_map>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/exit_fence.h"
#include "desktop/src/lib/stop_event.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/process/own_children.h"
#include "desktop/src/process/trusted_path.h"
#include "desktop/src/security/secret_pattern.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "platform/fs/locked_folder.h"
#include "platform/fs/private_place.h"
#include "platform/sandbox/confined_paths.h"
#include "platform/sandbox/open_without_links.h"
#include "platform/sandbox/run_views.h"
#include "platform/sandbox/sandbox_launcher.h"
#include "platform/sandbox/sandbox_profile.h"

extern char** environ;

namespace zarim {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 16384;
constexpr std::size_t kSecretWindowBytes = 8192;
constexpr std::size_t kCapturePreallocBytes = 65536;
constexpr auto kSupervisionPeriod = 25ms;
constexpr auto kFirstDrain = 250ms;
constexpr auto kSecondDrain = 2s;
// How long a killed run's processes are waited for. A process ends at once
// when killed unless it waits in the kernel (on a mount whose server took its
// request and never answers): then it ends with that mount's answer, which no
// signal hastens.
constexpr auto kKilledGrace = 2s;
constexpr auto kKilledPoll = 10ms;
constexpr int kLaunchStatusFd = 3;
constexpr std::string_view kPrivateDirPrefix = kPrivateExecDirectoryPrefix;

enum class Channel { kStdout, kStderr };

const char* channel_name(Channel c) { return c == Channel::kStdout ? "stdout" : "stderr"; }

// The private directory of a Seatbelt run: removed, tree and all, when the
// guard goes, but only when it still has the expected name directly inside
// the recorded temporary directory.
class PrivateExecDirectory {
 public:
  PrivateExecDirectory(std::string path, std::string temp_root)
      : path_(std::move(path)), temp_root_(std::move(temp_root)) {}
  PrivateExecDirectory(const PrivateExecDirectory&) = delete;
  PrivateExecDirectory& operator=(const PrivateExecDirectory&) = delete;
  ~PrivateExecDirectory() {
    std::filesystem::path p(path_);
    const std::string name = p.filename().string();
    if (!is_valid_utf8(name) || name.size() < kPrivateDirPrefix.size() || !name.starts_with(kPrivateDirPrefix)) return;
    if (p.parent_path() != std::filesystem::path(temp_root_)) return;
    std::error_code ec;
    std::filesystem::remove_all(p, ec);  // a link at the top is unlinked, not followed
  }
  const std::string& path() const { return path_; }
  const std::string& temporary_root() const { return temp_root_; }
  void rebind(std::string canonical) { path_ = std::move(canonical); }
  // Locks the directory, made under its new name, and gives it its name.
  int lock(const std::string& named) {
    const int error = lock_new_folder(named, lock_);
    if (error == 0) path_ = named;
    return error;
  }

 private:
  std::string path_;
  std::string temp_root_;
  UniqueFd lock_;  // released after the removal, as the guard's last member
};

struct ReaderState {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  bool panicked = false;
  int read_error = 0;
  std::string bytes;
  bool truncated = false;
  std::atomic<bool> abandon{false};
  // Set to end a read that waits on a pipe some escaped process holds open:
  // the reader is then joined, never left behind.
  StopEvent stop;
};

LiveStreamOutput& live_stream(LiveProcessOutput& live, Channel c) {
  return c == Channel::kStdout ? live.stdout_stream : live.stderr_stream;
}

void read_output_stream(UniqueFd fd, std::size_t limit, std::shared_ptr<LiveProcessOutput> live, Channel channel,
                        std::shared_ptr<ReaderState> state, ProcessFileCalls* calls) {
  std::string capture;
  bool truncated = false;
  int read_error = 0;
  bool panicked = false;
  try {
    capture.reserve(std::min(limit, kCapturePreallocBytes));
    LiveStreamOutput detection;  // the reader's own window and secret flag
    std::vector<char> buf(kReadChunkBytes, 0);
    if (state->abandon.load(std::memory_order_acquire)) {
      truncated = true;
    } else {
      while (true) {
        if (!state->stop.wait_ready(fd.get(), POLLIN)) {
          truncated = true;
          break;
        }
        ssize_t n = calls->read_pipe(fd.get(), buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
          if (state->abandon.load(std::memory_order_acquire)) {
            truncated = true;
          } else {
            read_error = errno;
          }
          break;
        }
        std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
        // The live record (created empty) sees the same chunks in the same
        // order, so its detection is the capture's too: one scan per chunk.
        bool secret = false;
        if (live) {
          std::lock_guard lock(live->mutex);
          LiveStreamOutput& stream = live_stream(*live, channel);
          append_live_output(stream, chunk, limit);
          secret = stream.secret;
        } else {
          append_live_output(detection, chunk, 0);
          secret = detection.secret;
        }
        detection.secret = detection.secret || secret;
        if (detection.secret) {
          capture.clear();
          truncated = true;
        } else {
          std::size_t room = limit > capture.size() ? limit - capture.size() : 0;
          capture.append(chunk.substr(0, std::min(chunk.size(), room)));
          if (room < chunk.size()) truncated = true;
        }
        if (state->abandon.load(std::memory_order_acquire)) {
          truncated = true;
          break;
        }
      }
    }
    if (detection.secret) capture = "[REDACTED]";
  } catch (...) {
    panicked = true;
  }
  fd.reset();
  std::lock_guard lock(state->mutex);
  state->bytes = std::move(capture);
  state->truncated = truncated;
  state->read_error = read_error;
  state->panicked = panicked;
  state->finished = true;
  state->finished_cv.notify_all();
}

struct Reader {
  std::thread thread;
  std::shared_ptr<ReaderState> state;
  UniqueFd watch;  // a second read end: tells whether any writer is left
};

// Whether every write end of the pipe is closed: the reader then reaches the
// end of the output without waiting on anyone, however slowly it is scheduled.
bool writers_gone(const UniqueFd& watch) {
  if (!watch) return false;
  struct pollfd p {watch.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLHUP) != 0;
}

struct StreamCapture {
  std::string bytes;
  bool truncated = false;
};

Result<StreamCapture> join_output_reader(Reader& reader, Channel channel) {
  auto& st = *reader.state;
  std::unique_lock lock(st.mutex);
  bool abandoned = false;
  if (!st.finished_cv.wait_for(lock, kFirstDrain, [&] { return st.finished; })) {
    // A reader that is only slow (a loaded machine) is not told to stop, so a
    // complete output is not reported as cut; one that still waits on a pipe
    // some escaped process holds open is.
    const bool only_slow = writers_gone(reader.watch);
    if (!only_slow) {
      st.abandon.store(true, std::memory_order_release);
      abandoned = true;
    }
    if (!st.finished_cv.wait_for(lock, kSecondDrain, [&] { return st.finished; })) {
      st.abandon.store(true, std::memory_order_release);
      lock.unlock();
      st.stop.set();
      reader.thread.join();
      return api_error_with_details("process_pipe_drain_timeout",
                                    "A process output pipe did not close after the contained process tree terminated.",
                                    Json{{"channel", channel_name(channel)}});
    }
  }
  lock.unlock();
  reader.thread.join();
  if (st.panicked) {
    return new_api_error("process_pipe_failed", std::string(channel_name(channel)) + " reader thread panicked.");
  }
  if (st.read_error != 0) {
    return io_api_error_errno(std::string("Unable to read process ") + channel_name(channel), st.read_error);
  }
  return StreamCapture{std::move(st.bytes), st.truncated || abandoned};
}

// A reader whose pipe a lingering process still holds: ended now, what it
// read kept and marked cut.
StreamCapture stop_output_reader(Reader& reader) {
  auto& st = *reader.state;
  st.abandon.store(true, std::memory_order_release);
  st.stop.set();
  reader.thread.join();
  std::lock_guard lock(st.mutex);
  return StreamCapture{std::move(st.bytes), true};
}

void kill_process_group(pid_t pgid, pid_t child, bool child_reaped) {
  ::kill(-pgid, SIGKILL);
  if (!child_reaped) ::kill(child, SIGKILL);
}

// Reaps whatever children of ours in the run's group have ended (the
// launcher, and in a sandboxed run the run's init) without blocking; the
// launcher's status goes to `launcher_status`. False with errno when waiting
// failed.
bool reap_ended_members(pid_t pid, std::optional<int>& launcher_status) {
  while (true) {
    int status = 0;
    pid_t r = ::waitpid(-pid, &status, WNOHANG);
    if (r == pid) launcher_status = status;
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    return r == 0 || errno == ECHILD;
  }
}

// Whether any process of the group is left (a zombie of ours counts until it
// is reaped).
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno != ESRCH; }

// The children of killed runs that had not ended within the grace: reaped,
// without waiting, whenever a run starts, once they have ended. waitpid
// answers for the whole process, so this one list is the process's.
class LingeringRuns {
 public:
  static LingeringRuns& of_process() {
    static LingeringRuns runs;
    return runs;
  }
  void add(std::vector<UniqueFd> children) {
    std::lock_guard lock(mutex_);
    for (auto& child : children) children_.push_back(std::move(child));
  }
  void sweep() {
    std::lock_guard lock(mutex_);
    std::erase_if(children_, [](const UniqueFd& child) {
      siginfo_t info{};
      const int r = ::waitid(static_cast<idtype_t>(kPidfdId), static_cast<id_t>(child.get()), &info, WEXITED | WNOHANG);
      return (r == 0 && info.si_pid != 0) || (r < 0 && errno == ECHILD);
    });
  }

 private:
  // P_PIDFD, which older headers lack.
  static constexpr int kPidfdId = 3;
  std::mutex mutex_;
  std::vector<UniqueFd> children_;
};

struct KilledRun {
  std::optional<int> launcher_status;
  bool lingering = false;  // a process of the run had not ended by the grace
};

// After the group's SIGKILL: every child of ours in the group reaped as it
// ends, for at most kKilledGrace. A run whose processes outlast it is over
// for its caller all the same; they are named on standard error and left to
// end when the kernel lets them.
KilledRun reap_killed(pid_t pid, std::optional<int> seen_status, const std::filesystem::path& program) {
  KilledRun run{seen_status, false};
  const auto until = SteadyClock::now() + kKilledGrace;
  while (true) {
    (void)reap_ended_members(pid, run.launcher_status);
    if (!group_alive(pid)) return run;
    if (SteadyClock::now() >= until) break;
    std::this_thread::sleep_for(kKilledPoll);
  }
  run.lingering = true;
  LingeringRuns::of_process().add(own_unreaped_children(pid));
  std::fprintf(stderr,
               "zarim: %s (process group %d) did not end within %lld ms of being killed: a process of it waits in "
               "the kernel (on a mount that does not answer, say); it is left to end when that answers\n",
               program.c_str(), static_cast<int>(pid),
               static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kKilledGrace).count()));
  return run;
}

// Whether the workspace the run is for was closed or revoked.
bool workspace_ended(const ContainedProcessRequest& request) {
  return request.active && !request.active->load(std::memory_order_acquire);
}

// Until the launcher has written its report or closed the status pipe (by
// executing the program), within `deadline`; false when that passed, or the
// run was abandoned or its workspace ended meanwhile. (A registration's stop
// is seen once the program runs, as a stop before the start.)
bool wait_for_launch_report(int fd, SteadyClock::time_point deadline, const ContainedProcessRequest& request) {
  while (true) {
    if (request.abandon && request.abandon->load(std::memory_order_acquire)) return false;
    if (workspace_ended(request)) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    struct pollfd p {fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kSupervisionPeriod.count())));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // read_launch_report says what went wrong
  }
}

ApiError start_failed(const std::filesystem::path& program, const std::string& reason) {
  return api_error_with_owned_message("process_start_failed", "Unable to start process: " + reason,
                                      Json{{"program", utf8_lossy(program.string())}});
}

// Every argument, environment entry and the working directory reach the
// kernel as C strings, where a NUL would silently cut a checked text down to
// another one. Callers validate their texts, so this is a caller's fault.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool any_holds_nul(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::string& t) { return holds_nul(t); });
}

ApiError nul_refused(const std::filesystem::path& program) {
  return start_failed(program, "an argument, environment entry or directory holds a NUL character");
}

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

std::string lossy_redacted(const std::string& bytes) { return redact_secrets(utf8_lossy(bytes)); }

}  // namespace

void append_live_output(LiveStreamOutput& s, std::string_view chunk, std::size_t limit) {
  if (s.secret) {
    s.window.clear();
    if (!chunk.empty()) s.truncated = true;
    return;
  }
  std::string joined = s.window;
  joined.append(chunk);
  if (contains_secret(joined)) {
    s.tail.clear();
    s.window.clear();
    s.secret = true;
    s.truncated = true;
    return;
  }
  s.window = joined.size() > kSecretWindowBytes ? joined.substr(joined.size() - kSecretWindowBytes) : joined;
  if (limit == 0) {
    if (!chunk.empty()) s.truncated = true;
    return;
  }
  if (chunk.size() >= limit) {
    s.tail.assign(chunk.substr(chunk.size() - limit));
    s.truncated = true;
    return;
  }
  if (s.tail.size() + chunk.size() > limit) {
    s.tail.erase(0, s.tail.size() + chunk.size() - limit);
    s.truncated = true;
  }
  s.tail.append(chunk);
}

std::optional<int> ProcessOutcome::exit_code() const {
  if (!wait_status || !WIFEXITED(*wait_status)) return std::nullopt;
  return WEXITSTATUS(*wait_status);
}

int ProcessFileCalls::make_directory(const std::string& path, mode_t mode) {
  return ::mkdir(path.c_str(), mode) == 0 ? 0 : errno;
}
int ProcessFileCalls::change_mode(const std::string& path, mode_t mode) {
  return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}
int ProcessFileCalls::create_exclusive(const std::string& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, mode);
  return fd >= 0 ? fd : -errno;
}
int ProcessFileCalls::canonicalize(const std::string& path, std::string& out) {
  std::unique_ptr<char, decltype(&free)> resolved(::realpath(path.c_str(), nullptr), &free);
  if (!resolved) return errno;
  out = resolved.get();
  return 0;
}
int ProcessFileCalls::spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attr, char* const argv[], char* const envp[]) {
  return posix_spawn(pid, path, actions, attr, argv, envp);
}

ssize_t ProcessFileCalls::read_pipe(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }

ProcessFileCalls& system_process_file_calls() {
  static ProcessFileCalls calls;
  return calls;
}

std::vector<std::string> contained_run_masks(const std::optional<std::filesystem::path>& app_data_dir,
                                             const std::optional<std::filesystem::path>& private_folder) {
  std::vector<std::string> masks;
  if (app_data_dir) masks.push_back(app_data_dir->string());
  if (private_folder) masks.push_back(private_folder->string());
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::string_view rest(bus);
    // Each address is "transport:key=value,key=value"; addresses are ";"-separated.
    while (!rest.empty()) {
      std::string_view address = rest.substr(0, rest.find(';'));
      rest.remove_prefix(std::min(rest.size(), address.size() + 1));
      if (!address.starts_with("unix:")) continue;
      std::string_view keys = address.substr(5);
      while (!keys.empty()) {
        std::string_view kv = keys.substr(0, keys.find(','));
        keys.remove_prefix(std::min(keys.size(), kv.size() + 1));
        if (kv.starts_with("path=") && kv.size() > 6 && kv[5] == '/') masks.emplace_back(kv.substr(5));
      }
    }
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    masks.emplace_back(runtime);
  }
  masks.emplace_back("/tmp/.X11-unix");
  return masks;
}

ContainedRunContext contained_run_context(std::shared_ptr<const SandboxLauncher> launcher,
                                          const std::optional<std::filesystem::path>& app_data_dir,
                                          const std::optional<std::filesystem::path>& private_folder) {
  ContainedRunContext c;
  c.launcher = std::move(launcher);
  c.masks = contained_run_masks(app_data_dir, private_folder);
  // Whole, with what every start of the user keeps there, now or later.
  c.own_masks = {private_place_path()};
  if (app_data_dir) c.computer_tasks = *app_data_dir / "computer-tasks" / "v1";
  return c;
}

std::optional<std::string> scratch_folder_holding(const std::string& folder, const ContainedRunContext& context) {
  if (!context.computer_tasks) return std::nullopt;
  std::unique_ptr<char, decltype(&free)> tasks(::realpath(context.computer_tasks->c_str(), nullptr), &free);
  if (!tasks) return std::nullopt;
  const std::string root = tasks.get();
  if (!at_or_beneath(folder, root) || folder.size() <= root.size() + 1) return std::nullopt;
  // <task>/scratch, then anything beneath it.
  const std::string_view rest = std::string_view(folder).substr(root.size() + 1);
  const std::size_t slash = rest.find('/');
  if (slash == 0 || slash == std::string_view::npos) return std::nullopt;
  const std::string_view task = rest.substr(0, slash);
  if (task == "." || task == "..") return std::nullopt;
  const std::string scratch = root + "/" + std::string(task) + "/scratch";
  if (!at_or_beneath(folder, scratch)) return std::nullopt;
  UniqueFd opened(open_without_links(scratch, O_DIRECTORY));
  struct stat st {};
  if (!opened || ::fstat(opened.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return scratch;
}

std::vector<std::string> contained_process_environment(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    const std::optional<std::string>& trusted_path, bool git_mode, const std::optional<std::string>& private_dir,
    const std::vector<std::pair<std::string, std::string>>& git_config,
    const std::optional<GitRepositoryEnvironment>& git_repository) {
  // In first-set order; a name set again keeps its place and takes the new
  // value.
  std::vector<std::pair<std::string, std::string>> vars;
  std::unordered_map<std::string, std::size_t> index;
  const std::size_t expected = 64 + (git_mode ? 2 * git_config.size() : 0);
  vars.reserve(expected);
  index.reserve(expected);
  auto set = [&](const std::string& name, std::string value) {
    auto [it, added] = index.try_emplace(name, vars.size());
    if (added) {
      vars.emplace_back(name, std::move(value));
    } else {
      vars[it->second].second = std::move(value);
    }
  };
  auto copy = [&](const char* name) {
    if (auto v = getenv(name)) set(name, *v);
  };
  for (const char* name : {"PATH", "PATHEXT", "SystemRoot", "WINDIR", "COMSPEC", "TEMP", "TMP", "LOCALAPPDATA",
                           "APPDATA", "PROGRAMDATA", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432",
                           "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE", "OS", "LANG", "LC_ALL"}) {
    copy(name);
  }
  if (trusted_path) set("PATH", *trusted_path);
  for (auto [name, value] : {std::pair{"NO_COLOR", "1"}, {"TERM", "dumb"}, {"PAGER", "cat"}, {"GIT_PAGER", "cat"},
                             {"GIT_TERMINAL_PROMPT", "0"}, {"GCM_INTERACTIVE", "never"},
                             {"NPM_CONFIG_USERCONFIG", "/dev/null"},
                             {"NPM_CONFIG_GLOBALCONFIG", "/dev/zarim-code-empty-global-npmrc"},
                             {"PIP_CONFIG_FILE", "/dev/null"}, {"PYTHONNOUSERSITE", "1"},
                             {"PIP_DISABLE_PIP_VERSION_CHECK", "1"}, {"NO_UPDATE_NOTIFIER", "1"}, {"CI", "1"}}) {
    set(name, value);
  }
  if (git_mode) {
    set("GIT_OPTIONAL_LOCKS", "0");
    set("GIT_CONFIG_GLOBAL", "/dev/null");
    // Neither the machine's configuration nor its attributes reach git.
    set("GIT_CONFIG_NOSYSTEM", "1");
    set("GIT_ATTR_NOSYSTEM", "1");
    if (git_repository) {
      // A run in a repository fetches no missing object, and allows no
      // transport whatever the repository allows per protocol (this empty
      // list outranks every setting); no proxy program.
      set("GIT_NO_LAZY_FETCH", "1");
      set("GIT_ALLOW_PROTOCOL", "");
      set("GIT_PROXY_COMMAND", "");
      // A commit or tree id names that object alone: no replace reference or
      // grafts file of the repository gives it other content or parents, so
      // the runs of one command (a listing of paths and the show of those
      // paths, say) see one history however a writer changes those files in
      // between.
      set("GIT_NO_REPLACE_OBJECTS", "1");
      set("GIT_GRAFT_FILE", "/var/empty/zarim-code-grafts-disabled");
      set("GIT_DIR", git_repository->git_dir);
      // Only a linked work tree has a common directory of its own; git reads
      // the main work tree's settings differently once one is named.
      if (git_repository->common_dir != git_repository->git_dir) set("GIT_COMMON_DIR", git_repository->common_dir);
      if (git_repository->work_tree) set("GIT_WORK_TREE", *git_repository->work_tree);
    }
    set("GIT_CONFIG_COUNT", std::to_string(git_config.size()));
    for (std::size_t i = 0; i < git_config.size(); ++i) {
      set("GIT_CONFIG_KEY_" + std::to_string(i), git_config[i].first);
      set("GIT_CONFIG_VALUE_" + std::to_string(i), git_config[i].second);
    }
  }
  if (private_dir) {
    const std::string& d = *private_dir;
    for (const char* name : {"HOME", "TMPDIR", "TMP", "TEMP"}) set(name, d);
    set("XDG_CACHE_HOME", d + "/cache");
    set("CARGO_HOME", d + "/cargo-home");
    set("NPM_CONFIG_CACHE", d + "/npm-cache");
    set("NPM_CONFIG_USERCONFIG", d + "/npm-userconfig");
    set("NPM_CONFIG_GLOBALCONFIG", d + "/npm-globalconfig");
    set("PIP_CONFIG_FILE", d + "/pip.conf");
    if (git_mode) {
      set("GIT_CONFIG_GLOBAL", d + "/gitconfig");
      // Git's per-user ignore and attributes files follow HOME, which may be
      // the user's own below: they stay unread, as the global configuration.
      set("XDG_CONFIG_HOME", d + "/config");
    }
    if (auto home = getenv("HOME"); home && !home->empty() && home->front() == '/') {
      std::string rustup = (std::filesystem::path(*home) / ".rustup").string();
      struct stat st {};
      if (::stat(rustup.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) set("RUSTUP_HOME", rustup);
      // "~" in a repository's configuration (an include) names the user's
      // home, as for plain git: the run may not read there, so an include of
      // a file there fails the run as any include outside the repository
      // does, and one of a missing file is skipped. Git's own files in the
      // home are not read: the global configuration is named above.
      if (git_mode && git_repository) set("HOME", *home);
    }
  } else {
    for (const char* name : {"HOME", "USER", "LOGNAME", "SHELL", "SSH_AUTH_SOCK", "TMPDIR"}) copy(name);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (auto& [n, v] : vars) out.push_back(n + "=" + v);
  return out;
}

Status check_run_preconditions(const ProcessRegistration& registration) {
  Json details = {{"runId", registration.run_id()}};
  if (registration.grant_deadline() && std::chrono::system_clock::now() >= *registration.grant_deadline()) {
    return api_error_with_details("mission_grant_expired",
                                  "The native mission grant deadline passed before the process started.", details);
  }
  if (registration.cells().stop_requested && registration.cells().stop_requested->load(std::memory_order_acquire)) {
    return api_error_with_details("command_cancelled_before_start",
                                  "The command was cancelled before its process started.", details);
  }
  return ok_status();
}

Status check_confined_run_paths(const std::filesystem::path& program, const std::string& working_folder,
                                const std::vector<std::string>& given, const ContainedRunContext& context) {
  std::vector<std::string> made;
  if (auto scratch = scratch_folder_holding(working_folder, context)) made.push_back(std::move(*scratch));
  const ConfinedPathsCheck checked =
      check_confined_paths(working_folder, given, context.masks, context.own_masks, made);
  if (checked.error != 0) {
    return start_failed(program, "the mount table, which says whether " + working_folder +
                                     " or a folder the run is given shows a folder no confined run may see, could "
                                     "not be read: " +
                                     IoFailure::from_errno(checked.error).describe());
  }
  if (!checked.refusal.empty()) return start_failed(program, checked.refusal);
  return ok_status();
}

Result<ProcessOutcome> run_contained_process(ContainedProcessRequest request, const ContainedRunContext& context) {
  LingeringRuns::of_process().sweep();
  ProcessFileCalls& calls = *context.calls;
  std::function<std::optional<std::string>(const std::string&)> getenv = context.getenv;
  if (!getenv) {
    getenv = [](const std::string& name) -> std::optional<std::string> {
      const char* v = std::getenv(name.c_str());
      return v ? std::optional<std::string>(v) : std::nullopt;
    };
  }
  if (holds_nul(request.program.native()) || holds_nul(request.cwd.native()) || any_holds_nul(request.argv)) {
    return nul_refused(request.program);
  }
  // 1.
  if (request.registration) ZARIM_TRY(check_run_preconditions(*request.registration));

  // 2. Seatbelt preparation; 3. direct mode.
  const bool seatbelt = !request.full_access;
  std::optional<PrivateExecDirectory> private_dir;
  std::vector<std::string> command;
  if (seatbelt) {
    if (!context.launcher || !context.launcher->check()) {
      return new_api_error("macos_execution_boundary_unavailable",
                           "The required macOS Seatbelt launcher is unavailable.");
    }
    std::string cwd;
    if (request.held_cwd) {
      // Its name is only looked at to find where the run shows it, and must
      // still lead to it: a run of the workspace may have swapped it.
      HeldDirectoryPath held = held_directory_path(*request.held_cwd, request.cwd.string());
      if (held.error != 0) return io_api_error_errno("Unable to bind the macOS execution workspace", held.error);
      if (!held.refusal.empty()) return start_failed(request.program, held.refusal);
      cwd = std::move(held.path);
    } else if (int e = calls.canonicalize(request.cwd.string(), cwd)) {
      return io_api_error_errno("Unable to bind the macOS execution workspace", e);
    }
    struct stat st {};
    if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return new_api_error("macos_execution_workspace_invalid", "The macOS execution workspace is not a directory.");
    }
    // The launcher refuses a run that would show such a folder; here every
    // working folder or readable path that is or holds one is refused before
    // anything is made or started, with words that say what to do.
    ZARIM_TRY(check_confined_run_paths(request.program, cwd, request.readable, context));
    std::string temp_root;
    auto tmpdir = getenv("TMPDIR");
    if (int e = calls.canonicalize(tmpdir && !tmpdir->empty() ? *tmpdir : "/tmp", temp_root)) {
      return io_api_error_errno("Unable to resolve the macOS temporary directory", e);
    }
    std::string dir = (std::filesystem::path(temp_root) / (std::string(kPrivateDirPrefix) + uuid_v4())).string();
    // Locked before it has its name (locked_folder.h).
    if (int e = calls.make_directory(dir + std::string(kNewFolderSuffix), 0700)) {
      return io_api_error_errno("Unable to create a private macOS execution directory", e);
    }
    private_dir.emplace(dir + std::string(kNewFolderSuffix), temp_root);  // from here on the directory goes with the run
    if (int e = private_dir->lock(dir)) {
      return io_api_error_errno("Unable to lock the private macOS execution directory", e);
    }
    if (int e = calls.change_mode(dir, 0700)) {
      return io_api_error_errno("Unable to protect the macOS execution directory", e);
    }
    for (const char* name : {"gitconfig", "npm-userconfig", "npm-globalconfig", "pip.conf"}) {
      const std::string file = dir + "/" + name;
      int fd = calls.create_exclusive(file, 0600);
      if (fd < 0) return io_api_error_errno("Unable to create a private macOS tool configuration", -fd);
      ::close(fd);
      if (int e = calls.change_mode(file, 0600)) {
        return io_api_error_errno("Unable to protect a macOS tool configuration", e);
      }
    }
    std::string canonical_dir;
    if (int e = calls.canonicalize(dir, canonical_dir)) {
      return io_api_error_errno("Unable to bind the macOS execution directory", e);
    }
    private_dir->rebind(canonical_dir);
    ZARIM_ASSIGN_OR_RETURN(std::string profile,
                           command_sandbox_profile(request.read_only ? canonical_dir : cwd, canonical_dir));
    SandboxedCommand sandboxed{std::move(profile), context.masks, request.git_mode, false,
                               request.program.string(), request.argv, {}, std::nullopt, std::nullopt,
                               request.readable, request.executable, request.memory_limit, context.own_masks, {},
                               request.held_cwd ? std::optional<std::string>(cwd) : std::nullopt, {}};
    // What this program made for the run is given to it over any mask above
    // it: its execution folder, and a computer task's scratch folder it
    // stands in.
    sandboxed.made.push_back(canonical_dir);
    if (auto scratch = scratch_folder_holding(cwd, context)) sandboxed.made.push_back(std::move(*scratch));
    command = context.launcher->argv(sandboxed, kLaunchStatusFd);
  } else {
    command.push_back(request.program.string());
    command.insert(command.end(), request.argv.begin(), request.argv.end());
  }

  // 4.
  std::vector<std::string> env = contained_process_environment(
      getenv, build_trusted_path([&] {
        TrustedPathSources s = current_trusted_path_sources();
        s.path_env = getenv("PATH");
        s.home_env = getenv("HOME");
        return s;
      }()),
      request.git_mode, private_dir ? std::optional<std::string>(private_dir->path()) : std::nullopt,
      request.git_config, request.git_mode ? request.git_repository : std::nullopt);
  if (any_holds_nul(command) || any_holds_nul(env)) return nul_refused(request.program);
  std::vector<char*> argv;
  for (auto& a : command) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_fds[2], err_fds[2], status_fds[2] = {-1, -1};
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return start_failed(request.program, IoFailure::from_errno(errno).describe());
  UniqueFd out_read(out_fds[0]), out_write(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return start_failed(request.program, IoFailure::from_errno(errno).describe());
  UniqueFd err_read(err_fds[0]), err_write(err_fds[1]);
  if (seatbelt && ::pipe2(status_fds, O_CLOEXEC) != 0) {
    return start_failed(request.program, IoFailure::from_errno(errno).describe());
  }
  UniqueFd status_read(status_fds[0]), status_write(status_fds[1]);

  SpawnSetup setup;
  int rc = posix_spawnattr_init(&setup.attr);
  setup.attr_ready = rc == 0;
  if (rc == 0) rc = posix_spawn_file_actions_init(&setup.actions);
  setup.actions_ready = setup.attr_ready && rc == 0;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
  // A sandboxed run leads a session of its own (no controlling terminal); a
  // direct one stays in ours, in a group of its own.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                   (seatbelt ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));
  }
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  if (rc == 0 && seatbelt) rc = posix_spawn_file_actions_adddup2(&setup.actions, status_write.get(), kLaunchStatusFd);
  // A held folder is entered through its descriptor, never by a name that
  // may lead elsewhere by now.
  if (rc == 0) {
    rc = request.held_cwd ? posix_spawn_file_actions_addfchdir_np(&setup.actions, request.held_cwd->folder)
                          : posix_spawn_file_actions_addchdir_np(&setup.actions, request.cwd.c_str());
  }
  if (rc != 0) return start_failed(request.program, IoFailure::from_errno(rc).describe());

  // The readers scan every chunk: the pattern is compiled here, not in a
  // reader racing the drain time-out after the child has ended.
  compile_secret_regex();

  // 5. A thread the program's end has left behind (a read of a folder on a
  // mount that went silent) stops for good here rather than start a child
  // once that end has swept the children up, and ends the one it started
  // while the sweep went by.
  { const ExitFence::Pass gate = pass_exit_fence(); }
  const auto started = SteadyClock::now();
  pid_t pid = -1;
  rc = calls.spawn(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), envp.data());
  if (rc == 0) after_child_started([pid] { kill_process_group(pid, pid, false); });
  out_write.reset();
  err_write.reset();
  status_write.reset();
  if (rc != 0) return start_failed(request.program, IoFailure::from_errno(rc).describe());
  const auto deadline = started + std::chrono::milliseconds(std::min<std::uint64_t>(request.timeout_ms, 1ULL << 40));
  if (seatbelt) {
    // The launcher reports once it has executed the program or given up; it
    // prepares the run's paths first, so that is waited for within the run's
    // time too.
    if (!wait_for_launch_report(status_read.get(), deadline, request)) {
      kill_process_group(pid, pid, false);
      (void)reap_killed(pid, std::nullopt, request.program);
      ProcessOutcome outcome;
      outcome.cancelled = workspace_ended(request);
      outcome.timed_out = !outcome.cancelled;
      outcome.duration_ms = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count());
      return outcome;
    }
    // Nothing ran when the launcher reports: it has exited; reap it.
    if (auto report = read_launch_report(status_read.get())) {
      reap_launch(pid);
      std::fprintf(stderr, "zarim: the sandbox launcher started nothing for %s: %s\n", request.program.c_str(),
                   report->c_str());
      // The run's own temporary folder lies in $TMPDIR: no run can start
      // while that folder is refused, whatever workspace it is for.
      if (private_dir && report->find(private_dir->path()) != std::string::npos) {
        *report += ". It is made in $TMPDIR (" + private_dir->temporary_root() +
                   "), so every confined run is refused, whatever its workspace; start the program with TMPDIR "
                   "naming another folder to run commands";
      }
      return start_failed(request.program, *report);
    }
  }

  // 6.
  if (pid <= 0) {
    return new_api_error("process_group_failed",
                         "The child process identifier exceeds the platform process-group range.");
  }
  errno = 0;
  if (::getpgid(pid) != pid) {
    int e = errno != 0 ? errno : EPERM;
    ::kill(pid, SIGKILL);
    reap_launch(pid);
    return io_api_error_errno("Unable to contain the process in a dedicated process group", e);
  }

  // 7.
  if (request.registration) {
    ProcessRegistration& reg = *request.registration;
    std::optional<ApiError> failure;
    {
      std::lock_guard lock(reg.table()->mutex);
      if (Status pre = check_run_preconditions(reg); !pre.ok()) {
        failure = pre.error();
      } else if (auto it = reg.table()->entries.find(reg.run_id()); it == reg.table()->entries.end() || !it->second) {
        failure = new_api_error("process_registration_lost", "The managed process registration disappeared before resume.");
      } else if (it->second->pid != reg.cells().pid || it->second->process_group != reg.cells().process_group ||
                 it->second->running != reg.cells().running) {
        failure = new_api_error("process_registration_changed", "The managed process registration changed before resume.");
      } else {
        reg.cells().pid->store(pid, std::memory_order_release);
        reg.cells().process_group->store(pid, std::memory_order_release);
      }
    }
    if (failure) {
      kill_process_group(pid, pid, false);
      reap_launch(pid);
      return *failure;
    }
  }

  // 8.
  Reader readers[2];
  const Channel channels[2] = {Channel::kStdout, Channel::kStderr};
  UniqueFd* pipes[2] = {&out_read, &err_read};
  for (int i = 0; i < 2; ++i) {
    readers[i].state = std::make_shared<ReaderState>();
    readers[i].watch = UniqueFd(::fcntl(pipes[i]->get(), F_DUPFD_CLOEXEC, 3));
    bool reading = false;
    if (readers[i].state->stop.valid()) {  // a reader that could not be stopped is not started
      try {
        readers[i].thread = std::thread(read_output_stream, std::move(*pipes[i]), request.max_output_bytes,
                                        request.live_output, channels[i], readers[i].state, context.calls);
        reading = true;
      } catch (...) {
      }
    }
    if (!reading) {
      kill_process_group(pid, pid, false);
      reap_launch(pid);
      for (int j = 0; j < i; ++j) (void)join_output_reader(readers[j], channels[j]);
      return new_api_error("process_pipe_failed", std::string("Unable to start the process ") +
                                                      channel_name(channels[i]) + " reader.");
    }
  }

  // 9, 10.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::optional<int> seen_status;
  std::optional<int> final_status;
  std::optional<ApiError> loop_error;
  bool timed_out = false;
  bool cancelled = false;
  bool lingering = false;
  // The group has no process left: its last children of ours are reaped.
  auto collect = [&]() -> std::optional<int> {
    auto status = reap_launch(pid);
    return seen_status ? seen_status : status;
  };
  // After the group's SIGKILL: the run is over once every child of ours in
  // the group is reaped, or the grace for that has passed.
  auto end_killed = [&] {
    kill_process_group(pid, pid, seen_status.has_value());
    KilledRun killed = reap_killed(pid, seen_status, request.program);
    lingering = killed.lingering;
    return killed.launcher_status;
  };
  auto end_with = [&](bool* flag) {
    final_status = end_killed();
    if (flag) *flag = true;
  };
  const ProcessRegistration* reg = request.registration ? &*request.registration : nullptr;
  while (true) {
    if (reg && reg->cells().stop_requested->load(std::memory_order_acquire)) {
      end_with(&cancelled);
      break;
    }
    if (reg && reg->grant_deadline() && std::chrono::system_clock::now() >= *reg->grant_deadline()) {
      end_with(&timed_out);
      break;
    }
    if (SteadyClock::now() >= deadline || (request.abandon && request.abandon->load(std::memory_order_acquire))) {
      end_with(&timed_out);
      break;
    }
    if (workspace_ended(request)) {
      end_with(&cancelled);
      break;
    }
    if (!reap_ended_members(pid, seen_status)) {
      int e = errno;
      loop_error = io_api_error_errno("Unable to poll process status", e);
      final_status = end_killed();
      break;
    }
    if (::kill(-pid, 0) == 0 || errno == EPERM) {
      // The pass's sleep; it ends early when the child exits, never later.
      if (!seen_status && pidfd) {
        struct pollfd p {pidfd.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(kSupervisionPeriod.count()));
      } else {
        std::this_thread::sleep_for(kSupervisionPeriod);
      }
      continue;
    }
    if (errno == ESRCH) {
      final_status = collect();
      break;
    }
    int e = errno;
    loop_error = io_api_error_errno("Unable to inspect the contained process group", e);
    final_status = end_killed();
    break;
  }

  // 11, 12. A process still waiting in the kernel holds the pipes open: what
  // was read is all there is.
  auto out = lingering ? Result<StreamCapture>(stop_output_reader(readers[0]))
                       : join_output_reader(readers[0], Channel::kStdout);
  auto err = lingering ? Result<StreamCapture>(stop_output_reader(readers[1]))
                       : join_output_reader(readers[1], Channel::kStderr);
  if (loop_error) return *loop_error;
  if (!out.ok()) return out.take_error();
  if (!err.ok()) return err.take_error();

  // 13.
  ProcessOutcome outcome;
  outcome.stdout_text = lossy_redacted(out->bytes);
  outcome.stderr_text = lossy_redacted(err->bytes);
  outcome.stdout_truncated = out->truncated;
  outcome.stderr_truncated = err->truncated;
  outcome.wait_status = final_status;
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started).count();
  outcome.duration_ms = elapsed < 0 ? 0 : static_cast<std::uint64_t>(elapsed);
  outcome.timed_out = timed_out;
  outcome.cancelled = cancelled;
  // 14: the pipes went with their readers; the private directory, the live
  // record and the registration go as the request and guard are destroyed,
  // in that order.
  private_dir.reset();
  request.live_output.reset();
  if (request.registration) request.registration->release();
  return outcome;
}

}  // namespace zarim
