#pragma once
// run_contained_process: the one runner through which command presets,
// managed and shell runs and git invocations start a program.
//
// Seatbelt mode (the default): the program runs under the sandbox launcher
// (platform/sandbox) with the command profile: reads everywhere, writes only
// below the canonical working directory, below a private per-run directory
// "zarim-code-exec-<uuid>" in the temporary directory, and to /dev/null. The
// private directory is the program's HOME, TMPDIR and cache and holds four
// empty tool configuration files; it is locked by this process for its life
// (platform/fs/locked_folder.h) and removed when the run ends, whatever the
// outcome. The run sees /tmp and /run as empty folders of its own, with only
// its working directory and its private directory put back (the launcher's
// views: nothing any user or start makes there, before or during the run,
// and no socket a service or the user keeps there, is nameable from it), and
// masks the application data directory, the session bus's socket,
// $XDG_RUNTIME_DIR and /tmp/.X11-unix (a bus client can read the keyring; an
// X client can type into our dialogs) wherever they still show; git runs
// also get an empty network namespace.
// Direct mode (`full_access`): the program is started directly.
//
// Both modes: a cleaned environment (contained_process_environment), the
// trusted search path, standard input from /dev/null, the child in a process
// group of its own (in Seatbelt mode a session of its own: no controlling
// terminal), and a supervision loop every 25 ms that kills the whole group
// with SIGKILL on the time-out, the registration's stop flag, its grant's
// deadline or its workspace's end. Two reader threads capture each stream's first
// `max_output_bytes` bytes, publish the last ones to the live output record,
// and withhold a stream in which a high-confidence secret occurs.
//
// The run lasts until every member of the child's process group is gone. In
// Seatbelt mode the program runs in a PID namespace of its own (run_init.h):
// when the run ends, by itself or killed, every process in it ends too,
// whatever group or session it moved to, before the runner returns. In direct
// mode a descendant that leaves the group with setsid survives a stop or
// time-out; if it keeps an output pipe open, the join gives up after 2.25 s
// with process_pipe_drain_timeout.
//
// A killed run's processes are waited for 2 s at most: one that waits in the
// kernel (on a mount whose server took its request and never answers) ends
// only with that mount's answer, which no signal hastens. The run is then
// over for its caller all the same (its output as far as it was read, marked
// cut); the process is named on standard error and reaped once it ends. The
// launcher's preparation is waited for within the run's time alike.
//
// Blocks the calling thread for the whole run (up to the time-out plus about
// 2.25 s of draining): callers run it on a blocking worker.

#include <atomic>
#include <spawn.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/src/lib/result.h"
#include "desktop/src/process/held_directory.h"
#include "desktop/src/process/process_registration.h"

namespace zarim {

// The name of a Seatbelt run's private directory: this, then a UUID.
inline constexpr std::string_view kPrivateExecDirectoryPrefix = "zarim-code-exec-";

class SandboxLauncher;

// One stream of the live output record.
struct LiveStreamOutput {
  std::string tail;    // the last bytes, at most the run's limit
  std::string window;  // the last <= 8192 bytes before the newest chunk
  bool truncated = false;
  bool secret = false;  // from then on the tail stays empty
};

// The record status commands read while a run goes on; one mutex for both.
// The caller hands the runner a fresh (empty) record.
struct LiveProcessOutput {
  std::mutex mutex;
  LiveStreamOutput stdout_stream;
  LiveStreamOutput stderr_stream;
};

// One chunk into a live stream (also the readers' own detection step).
void append_live_output(LiveStreamOutput& stream, std::string_view chunk, std::size_t limit);

struct ProcessOutcome {
  std::string stdout_text;  // captured bytes, lossy UTF-8, secrets redacted
  std::string stderr_text;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  std::optional<int> wait_status;  // absent only when waiting failed
  std::uint64_t duration_ms = 0;
  bool timed_out = false;  // time-out or the grant's deadline
  bool cancelled = false;  // stop flag

  // The exit code of a normal exit; none for a run ended by a signal.
  std::optional<int> exit_code() const;
};

struct GitRepositoryEnvironment {
  std::string git_dir;
  std::string common_dir;
  std::optional<std::string> work_tree;  // none: git takes it from core.worktree
};

struct ContainedProcessRequest {
  std::filesystem::path program;  // absolute, resolved by the caller
  std::vector<std::string> argv;  // after the program
  std::filesystem::path cwd;      // passed to the child as given, when no folder is held
  // The working directory as the caller checked it (by the name `cwd`),
  // held open by the caller until the runner returns. The child enters it
  // through that descriptor, and in Seatbelt mode it is the run's writable
  // root (unless read_only) under the path the kernel gives for it now, once
  // `cwd` and that path still lead to it without following a link and it
  // lies inside `within`; otherwise the run is refused.
  std::optional<HeldDirectory> held_cwd;
  std::uint64_t timeout_ms = 0;
  std::size_t max_output_bytes = 0;
  bool git_mode = false;
  // Git mode only: configuration handed to git in its environment
  // (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>). It outranks
  // every configuration file and passes on to the git processes git starts.
  std::vector<std::pair<std::string, std::string>> git_config;
  // Git mode only: the repository git uses (GIT_DIR, GIT_COMMON_DIR and, when
  // given, GIT_WORK_TREE), so that it discovers none of its own.
  std::optional<GitRepositoryEnvironment> git_repository;
  // Seatbelt mode: what the program may read and execute besides the system's
  // read-only set (all when both are empty), and its memory limit.
  std::vector<std::string> readable;
  std::vector<std::string> executable;
  std::optional<std::uint64_t> memory_limit;
  // Seatbelt mode: the working directory is not writable either; the run
  // writes only below its private directory and to the null device.
  bool read_only = false;
  // Once set, the run is ended as a time-out (its caller no longer wants it).
  std::shared_ptr<const std::atomic<bool>> abandon;
  // Once cleared (the workspace it runs for was closed or revoked), the run
  // is ended as cancelled.
  std::shared_ptr<const std::atomic<bool>> active;
  std::optional<ProcessRegistration> registration;  // released when the runner returns
  std::shared_ptr<LiveProcessOutput> live_output;
  bool full_access = false;
};

// The calls the runner makes on the file system and to spawn, so tests can
// fail each one. Each returns 0 or an errno value (create_exclusive returns a
// descriptor or -errno).
class ProcessFileCalls {
 public:
  virtual ~ProcessFileCalls() = default;
  virtual int make_directory(const std::string& path, mode_t mode);
  virtual int change_mode(const std::string& path, mode_t mode);
  virtual int create_exclusive(const std::string& path, mode_t mode);
  virtual int canonicalize(const std::string& path, std::string& out);
  virtual int spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                    const posix_spawnattr_t* attr, char* const argv[], char* const envp[]);
  // ::read of an output pipe, from the reader threads. A reader whose drain
  // timed out is left running, so the object must outlive the process's runs.
  virtual ssize_t read_pipe(int fd, void* buffer, std::size_t size);
};
ProcessFileCalls& system_process_file_calls();

// What the runner needs of the platform.
struct ContainedRunContext {
  std::shared_ptr<const SandboxLauncher> launcher;  // Seatbelt mode refuses without one
  std::vector<std::string> masks;                   // see contained_run_masks
  std::vector<std::string> own_masks;               // the user's private place, when set
  // Where the program makes computer tasks' scratch folders
  // (<data directory>/computer-tasks/v1): a run's working folder in one of
  // them is the program's own, given to the run over the mask of the data
  // directory (scratch_folder_holding).
  std::optional<std::filesystem::path> computer_tasks;
  ProcessFileCalls* calls = &system_process_file_calls();
  // The application's environment; tests replace it.
  std::function<std::optional<std::string>(const std::string&)> getenv;
};

// The masks of every contained run: the application data directory, its
// private folder (where browser sessions keep their sockets and cookies), the
// socket named by DBUS_SESSION_BUS_ADDRESS (its unix:path= entries),
// $XDG_RUNTIME_DIR and /tmp/.X11-unix. The user's private place
// (private_place.h: every start's private folder and every
// scripts/run-session's bus, cookie and keyring sockets) is not among them:
// contained_run_context names it apart, as a place the launcher masks only
// when it is the user's own. Those in /tmp matter only where a run is given
// /tmp itself (a workspace there): elsewhere the run's view of /tmp hides
// them whole, and the launcher neither opens nor makes them.
std::vector<std::string> contained_run_masks(const std::optional<std::filesystem::path>& app_data_dir,
                                             const std::optional<std::filesystem::path>& private_folder = std::nullopt);

// The scratch folder of a computer task (<computer tasks>/<task>/scratch)
// that the canonical `folder` is or lies in, as the program made it: the
// name resolved from the program's own data directory, reached without a
// link, a folder of the user's own. None for any other folder, a user's
// workspace beneath a mask included.
std::optional<std::string> scratch_folder_holding(const std::string& folder, const ContainedRunContext& context);

// The context of the application's runs: its launcher, those masks and the
// user's private place, the real calls and environment.
ContainedRunContext contained_run_context(std::shared_ptr<const SandboxLauncher> launcher,
                                          const std::optional<std::filesystem::path>& app_data_dir,
                                          const std::optional<std::filesystem::path>& private_folder = std::nullopt);

// The child's environment as "NAME=value" entries: copied names, the trusted
// PATH, the fixed values, git additions (with `git_config` in git mode), then
// the Seatbelt values over the private directory (when given) or the
// direct-mode identity variables. Linear in the number of entries.
std::vector<std::string> contained_process_environment(
    const std::function<std::optional<std::string>(const std::string&)>& getenv,
    const std::optional<std::string>& trusted_path, bool git_mode,
    const std::optional<std::string>& private_dir,
    const std::vector<std::pair<std::string, std::string>>& git_config = {},
    const std::optional<GitRepositoryEnvironment>& git_repository = std::nullopt);

// mission_grant_expired, then command_cancelled_before_start, both {"runId"}.
Status check_run_preconditions(const ProcessRegistration& registration);

// A confined run is never given a working folder or path that is, or holds,
// one of the machine's shared folders its views cover, or a place that shows
// one again (the run would see the whole folder), nor one that is or lies
// beneath one of its masks or a place that shows one again
// (confined_paths.h). The refusal the runner gives (process_start_failed,
// {"program"}, the message saying why and what to open instead), for callers
// that refuse before they ask the user. Paths canonical; the folders are
// compared by name and, through the process's mount table, by the mounts
// that show them again elsewhere; nothing of the paths themselves is looked
// at.
Status check_confined_run_paths(const std::filesystem::path& program, const std::string& working_folder,
                                const std::vector<std::string>& given, const ContainedRunContext& context);

Result<ProcessOutcome> run_contained_process(ContainedProcessRequest request, const ContainedRunContext& context);

}  // namespace zarim
