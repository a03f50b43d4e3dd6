#pragma once
// Every git run of the application: the located executable under the
// contained runner in Seatbelt mode with git mode (clean environment, no
// network, the repository read-only: writes only below the run's private
// directory), after a fixed option prefix that turns off pagers, optional
// locks, the filesystem monitor and hooks. Blocks; run it on a blocking
// worker.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/git/git_config_identity.h"
#include "desktop/src/git/git_executable.h"
#include "desktop/src/git/git_repository_location.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "desktop/src/process/contained_process.h"
#include "desktop/src/workspace_fs/relative_path.h"
#include "desktop/src/workspace_fs/root_name_watch.h"

namespace zarim {

// The data a git process may map (the launcher's RLIMIT_DATA; the pack and
// index files git maps read-only do not count). Measured with status and diff:
// a repository of 12,000 files and one of 200,000 (17 MiB index) both need
// 176-192 MiB, nearly all of it the stacks of the index preloading threads
// (up to 20 of 8 MiB), with a peak resident size of 8 and 49 MiB. 512 MiB
// leaves room for an index several times that size; a configuration built to
// exhaust memory ends there.
inline constexpr std::uint64_t kGitMemoryLimit = 512ull * 1024 * 1024;

struct GitRunner {
  std::shared_ptr<GitExecutable> executable;  // the process's slot
  std::chrono::milliseconds facts_timeout{8000};
  std::size_t facts_max_output_bytes = 65536;  // per stream
  ContainedRunContext context;                 // the launcher and masks of contained runs
  // Each git process's memory limit (none: unlimited).
  std::optional<std::uint64_t> memory_limit = kGitMemoryLimit;
  // Programs a stand-in for git needs besides itself (tests only).
  std::vector<std::string> extra_executable;
  // A stand-in that records its calls in the workspace (tests only): every
  // run of git itself leaves the workspace as it is.
  bool workspace_writable = false;
  // The process's memory of configurations git could not read.
  std::shared_ptr<GitUnreadableConfigs> unreadable_configs = std::make_shared<GitUnreadableConfigs>();
  // The active flag of the workspace the runs are for: once it is cleared (a
  // close or a revocation), every run ends at once. None: runs go to their end.
  std::shared_ptr<const std::atomic<bool>> workspace_active;
  // The watch of that workspace's root the command started before its first
  // check (none: each check starts its own); see GitScope::root_watch.
  std::shared_ptr<const RootNameWatch> root_watch;
};

using GitClock = std::chrono::steady_clock;
using GitConfigEntries = std::vector<std::pair<std::string, std::string>>;

// A command's deadline: `timeout_ms` from now.
GitClock::time_point git_deadline_in(std::uint64_t timeout_ms);

// The named-key overrides of one command's repository, listed once (beside
// the command's check, or by its first run that needs them if that comes
// first) within the listing's own bound, and reused by the command's runs.
class GitConfigListing {
 public:
  struct Listed {
    // The listing's own outcome when it failed (it is then every run's), or
    // the overrides.
    std::optional<ProcessOutcome> failed;
    Result<GitConfigEntries> config = GitConfigEntries{};
  };
  std::mutex mutex;
  std::optional<Listed> listed;
};

// Where a command's git runs look, and until when: the repository the check
// accepted (named in every run's environment), its one deadline, and the
// configuration listing its runs share.
struct GitScope {
  const GitRunner* runner = nullptr;
  GitRepositoryLocation location;
  GitClock::time_point deadline;
  std::shared_ptr<GitConfigListing> listing = std::make_shared<GitConfigListing>();
  // Set when the configuration proved unreadable: every run of the scope ends.
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  // Paths beyond the repository's folders that the scope's runs read (the
  // linked worktrees' `.git` entries, for their listing).
  std::vector<std::string> extra_readable = {};
  // Whether the root's name led to its held folder all along, from before the
  // repository was located (none: not watched). The runs find their files by
  // that name: a failure while it led elsewhere says nothing of the
  // repository, and is not remembered of it.
  std::shared_ptr<const RootNameWatch> root_watch = nullptr;
};

// How git finds the work tree: pinned to the workspace root (every command
// run), or as the repository configures it (the facts' question).
enum class GitWorkTree { kRoot, kConfigured };

// A runner over `executable`, or over a fresh slot with the system locator;
// with `unreadable_configs`, or a memory of its own.
GitRunner system_git_runner(ContainedRunContext context, std::shared_ptr<GitExecutable> executable = nullptr,
                            std::shared_ptr<GitUnreadableConfigs> unreadable_configs = nullptr);

// The configuration listing's own bound. A listing reads a few small files:
// through the launcher of the sanitizer build, launch included, 20-30 ms in
// this project's repository and in one of 12,000 files and 20,000 commits,
// at most 210 ms while other builds ran and 105 ms with two cores held by
// four busy processes (a configuration of 94,000 aliases, 1.4 MB: 55-80 ms,
// 1.3 s at worst under that load). git waiting on a FIFO it includes, on a
// fan-out of includes or on a value of hundreds of megabytes takes as long
// as it is let. 3 s is ten times the worst a real repository took on a busy
// machine, and a command on such a configuration answers in 3 s, not 20.
inline constexpr std::uint64_t kGitConfigListingTimeoutMs = 3000;

// Whether the scope's repository configuration can be read, by the listing
// the scope's runs share (made here when no run made it yet), and names no
// more keys than a run can be given. When not, every run of the scope is
// ended and its files are remembered for the workspace (GitUnreadableConfigs)
// for the commands that follow, whatever the cause.
bool git_config_readable(const GitScope& scope);

// A configuration remembered unreadable for the scope's workspace, its files
// unchanged since.
bool git_config_known_unreadable(const GitScope& scope);

// The options that precede every git invocation's own arguments; they make
// every pathspec literal.
const std::vector<std::string>& git_option_prefix();

// Configuration every git run is given (in its environment, above every
// configuration file) so that no setting of the repository, of an included
// file or of the machine names a program for git to run or a file for it to
// read, or changes the form of what a command shows: key and the value that
// switches it off.
const GitConfigEntries& git_config_overrides();

// The neutral value for a key of the configuration that holds a name of its
// own (a filter or diff driver, a protocol, a credential URL, an alias),
// which the fixed list cannot name in advance; none for any other key. `key`
// is as `git config --list --name-only` prints it.
std::optional<std::string> git_named_key_override(std::string_view key);

// The overrides of a run in a repository: the fixed list, then one entry for
// each named key of the listing (`git config --list --name-only -z`, NUL
// after each key), in listing order.
// More named keys than any repository needs ("git_repository_required") refuse
// the command: each is an entry in the environment of every run.
Result<GitConfigEntries> git_run_config(std::string_view listing);
inline constexpr std::size_t kGitMaxNamedKeys = 1000;

// Whether a run with these arguments can start a driver that the repository
// configures by name (a filter, a diff driver, a fetch of missing objects):
// only those runs list the repository's configuration first.
bool git_run_reads_named_drivers(const std::vector<std::string>& args);

// For runs that compare the work tree: a submodule counts as changed when its
// commit differs, never by its own files, which only a git run inside it (under
// its own configuration) could tell.
inline constexpr const char* kGitIgnoreDirtySubmodules = "--ignore-submodules=dirty";

inline constexpr std::uint64_t kGitCommandTimeoutMs = 20000;
inline constexpr std::size_t kGitCommandOutputCap = 2097152;
inline constexpr std::size_t kGitListingOutputCap = 1048576;
inline constexpr std::size_t kGitMaxListedPaths = 4096;
inline constexpr std::size_t kGitMaxListedChars = 524288;
// Listed paths are passed on as arguments of one git run: their bytes (a NUL
// after each) stay well inside the kernel's bound on a program's arguments
// (2 MiB with the usual 8 MiB stack), which 524,288 characters of four bytes
// each would pass.
inline constexpr std::size_t kGitMaxListedBytes = 1048576;

// Resolves git and runs it in the repository's root with the prefix and
// `args`, the repository named in its environment, reading only the root and
// the git and common directories, executing only git, until `deadline` (a
// passed deadline runs nothing: the outcome is a time-out). A non-zero exit is
// not an error here; the runner's and the resolution's errors are.
Result<ProcessOutcome> run_git(const GitScope& scope, std::vector<std::string> args, GitClock::time_point deadline,
                               std::size_t max_output_bytes, GitWorkTree work_tree = GitWorkTree::kRoot);

// "git_timeout" label + " exceeded its time limit.", then "git_failed"
// label + " failed." with {"exitCode", "stderr", "stderrTruncated"}. "stderr"
// is git's message only when it is one git gives about the request itself
// (git_stderr_for_reply); otherwise a fixed text, with "stderrTruncated" true.
Status check_git_outcome(std::string_view label, const ProcessOutcome& outcome);

// Git's standard error as a reply may carry it: unchanged when every line is
// one of a few messages of git about the arguments it was given (no path,
// revision or line count in them comes from a file), else a fixed text. Git
// quotes what it read from some files in its errors (a list of revisions to
// ignore, references, alternates), and a repository can point those at any
// file.
struct GitReplyStderr {
  std::string text;
  bool withheld = false;
};
GitReplyStderr git_stderr_for_reply(std::string_view stderr_text);

// "git_path_preflight_timeout", then "git_path_preflight_failed".
Status check_git_path_outcome(const ProcessOutcome& outcome);

// The safe relative path rule (errors unchanged), then "git_pathspec_rejected"
// for a normalised path that starts with ":". Returns the normalised text.
Result<std::string> validate_git_path(std::string_view text);

// Runs a NUL-separated listing (20 s, 1 MiB) and validates every path in it;
// one refused path refuses the whole listing. A named path can be a folder:
// the listing, limited to it, is what its files are. At most 4096 paths, 524288
// characters and 1 MiB, else "git_path_preflight_too_large".
Result<std::vector<std::string>> preflight_git_paths(const GitScope& scope, std::vector<std::string> args);

// Parses a listing's output under the same rules (the part after the run).
Result<std::vector<std::string>> validate_git_listing(const ProcessOutcome& outcome);

// path_within, else "workspace_boundary_rejected".
Status require_path_within_workspace(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace zarim
