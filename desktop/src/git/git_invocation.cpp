#include "desktop/src/git/git_invocation.h"

#include <algorithm>
#include <array>
#include <limits>
#include <regex>

#include "desktop/src/lib/unicode.h"

namespace zarim {

GitRunner system_git_runner(ContainedRunContext context, std::shared_ptr<GitExecutable> executable,
                            std::shared_ptr<GitUnreadableConfigs> unreadable_configs) {
  GitRunner runner;
  runner.executable = executable ? std::move(executable) : std::make_shared<GitExecutable>();
  runner.context = std::move(context);
  if (unreadable_configs) runner.unreadable_configs = std::move(unreadable_configs);
  return runner;
}

const std::vector<std::string>& git_option_prefix() {
  static const std::vector<std::string> prefix = {
      "--no-pager", "--no-optional-locks", "-c", "safe.directory=*", "-c", "core.fsmonitor=false",
      "-c", "core.hooksPath=/var/empty/zarim-code-hooks-disabled",
      // A path is the file or folder of that name: no glob, escape or magic.
      // git hands this on to the git processes it starts itself.
      "--literal-pathspecs"};
  return prefix;
}

namespace {

// A program path that does not exist: a setting that names a program to run
// names this one instead, so nothing runs.
constexpr const char* kNoProgram = "/var/empty/zarim-code-program-disabled";

}  // namespace

const GitConfigEntries& git_config_overrides() {
  static const GitConfigEntries overrides = {
      // Attributes choose filters and diff drivers: only the repository's own
      // attribute files count, never a file it names elsewhere.
      {"core.attributesFile", "/dev/null"},
      // Ignore rules decide which untracked paths status lists.
      {"core.excludesFile", "/dev/null"},
      // Programs git would start for a pager, a connection, a password, a
      // whole diff or a signature check.
      {"core.pager", "cat"},
      {"core.sshCommand", kNoProgram},
      {"core.askPass", kNoProgram},
      {"diff.external", ""},
      {"gpg.program", kNoProgram},
      {"gpg.openpgp.program", kNoProgram},
      {"gpg.x509.program", kNoProgram},
      {"gpg.ssh.program", kNoProgram},
      {"gpg.ssh.allowedSignersFile", "/dev/null"},
      {"gpg.ssh.revocationFile", "/dev/null"},
      // An empty helper empties the list of credential helpers.
      {"credential.helper", ""},
      // A repository with missing objects fetches them on demand, through a
      // transport that can be a program; no transport is allowed.
      {"protocol.allow", "never"},
      // Signatures are checked by a program, and its output is shown first.
      {"log.showSignature", "false"},
      // Files read to order a diff and to rename authors.
      {"diff.orderFile", "/dev/null"},
      {"mailmap.file", "/dev/null"},
      {"mailmap.blob", ""},
      // A submodule is its gitlink line: its own files are never shown or
      // listed.
      {"diff.submodule", "short"},
      {"status.submoduleSummary", "false"},
      {"submodule.recurse", "false"},
      // A proxy program for the git transport (the environment already
      // names none, and it is read first).
      {"core.gitProxy", "none"},
      // Programs of other commands that a fetch or the object store can start.
      {"core.alternateRefsCommand", ""},
      {"uploadpack.packObjectsHook", ""},
      // What is shown is git's plain form: no colour, "a/" and "b/" before
      // paths, quoted unusual paths, blank context lines kept, a root
      // commit's whole diff, every line of context the arguments ask, counts
      // against the upstream, UTF-8 log text.
      {"color.ui", "never"},
      {"color.diff", "never"},
      {"color.status", "never"},
      {"color.branch", "never"},
      {"diff.noprefix", "false"},
      {"diff.mnemonicPrefix", "false"},
      {"diff.suppressBlankEmpty", "false"},
      {"diff.context", "3"},
      {"diff.interHunkContext", "0"},
      {"core.quotePath", "true"},
      {"log.showRoot", "true"},
      {"status.aheadBehind", "true"},
      {"i18n.logOutputEncoding", "UTF-8"},
  };
  return overrides;
}

std::optional<std::string> git_named_key_override(std::string_view key) {
  const auto first = key.find('.');
  const auto last = key.rfind('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view section = key.substr(0, first);
  const std::string_view variable = key.substr(last + 1);
  // `git config --list` prints section and variable names in lower case.
  // An alias never replaces a built-in command, the only kind run here.
  if (first == last) return std::nullopt;
  struct Named {
    std::string_view section;
    std::string_view variable;
    std::string_view value;
  };
  // The programs of the filters and diff drivers the attributes name (an
  // empty clean or smudge command is no filter; an empty diff program fails
  // the run before anything starts), the transports and the credential
  // helpers of a single URL.
  static constexpr std::array<Named, 10> kNamed = {{{"filter", "clean", ""},
                                                   {"filter", "smudge", ""},
                                                   {"filter", "process", ""},
                                                   {"filter", "required", "false"},
                                                   {"diff", "command", ""},
                                                   {"diff", "textconv", ""},
                                                   {"protocol", "allow", "never"},
                                                   {"credential", "helper", ""},
                                                   {"remote", "uploadpack", kNoProgram},
                                                   {"remote", "receivepack", kNoProgram}}};
  for (const Named& n : kNamed) {
    if (section == n.section && variable == n.variable) return std::string(n.value);
  }
  return std::nullopt;
}

Result<GitConfigEntries> git_run_config(std::string_view listing) {
  GitConfigEntries entries = git_config_overrides();
  const std::size_t fixed = entries.size();
  while (!listing.empty()) {
    const auto end = listing.find('\0');
    const std::string_view key = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (auto value = git_named_key_override(key)) {
      if (entries.size() - fixed == kGitMaxNamedKeys) {
        // No command of ours may run under drivers it cannot override: the
        // folder counts as no repository root, with the commands' own error.
        return new_api_error("git_repository_required", "The opened workspace is not a Git repository root.");
      }
      entries.emplace_back(std::string(key), std::move(*value));
    }
  }
  return entries;
}

bool git_run_reads_named_drivers(const std::vector<std::string>& args) {
  // These read references and commits only, never a file's content.
  static constexpr std::array<std::string_view, 5> kNoDrivers = {"rev-parse", "symbolic-ref", "for-each-ref",
                                                                 "worktree", "log"};
  return args.empty() || std::find(kNoDrivers.begin(), kNoDrivers.end(), args.front()) == kNoDrivers.end();
}

GitClock::time_point git_deadline_in(std::uint64_t timeout_ms) {
  return GitClock::now() + std::chrono::milliseconds(std::min<std::uint64_t>(timeout_ms, 1ULL << 40));
}

namespace {

ContainedProcessRequest git_request(const GitScope& scope, std::filesystem::path git,
                                    std::vector<std::string> args, std::uint64_t timeout_ms,
                                    std::size_t max_output_bytes, GitConfigEntries config, GitWorkTree work_tree) {
  const GitRunner& runner = *scope.runner;
  const GitRepositoryLocation& where = scope.location;
  ContainedProcessRequest request;
  request.argv = git_option_prefix();
  request.argv.insert(request.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  request.cwd = where.work_tree;
  // Entered through the folder the workspace holds, never by its name, which
  // a run of another workspace may have pointed elsewhere: the runner and the
  // launcher refuse the run (with words that say so) when it no longer leads
  // to that folder.
  if (where.held_root && *where.held_root) {
    request.held_cwd = HeldDirectory{where.held_root->get(), where.held_root->get()};
  }
  request.timeout_ms = timeout_ms;
  request.max_output_bytes = max_output_bytes;
  request.git_mode = true;
  // Every run reads: the repository stays as it is whatever program git is
  // made to start (a filter a concurrent writer put in the configuration
  // after it was listed, say). Git's own optional writes are off.
  request.read_only = !runner.workspace_writable;
  request.git_config = std::move(config);
  request.git_repository = GitRepositoryEnvironment{
      where.git_dir.string(), where.common_dir.string(),
      work_tree == GitWorkTree::kRoot ? std::optional<std::string>(where.work_tree.string()) : std::nullopt};
  request.readable = git_readable_paths(where);
  request.readable.insert(request.readable.end(), scope.extra_readable.begin(), scope.extra_readable.end());
  request.executable = {git.string()};
  if (auto exec_path = runner.executable->exec_path()) request.executable.push_back(exec_path->string());
  request.executable.insert(request.executable.end(), runner.extra_executable.begin(),
                            runner.extra_executable.end());
  // A program may be read as well as executed (a script by its interpreter).
  request.readable.insert(request.readable.end(), request.executable.begin(), request.executable.end());
  request.memory_limit = runner.memory_limit;
  request.abandon = scope.abandoned;
  request.active = runner.workspace_active;
  request.program = std::move(git);
  return request;
}

// A run that was never started because the command's time was up.
ProcessOutcome out_of_time() {
  ProcessOutcome outcome;
  outcome.timed_out = true;
  return outcome;
}

std::optional<std::uint64_t> remaining_ms(GitClock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - GitClock::now()).count();
  if (left <= 0) return std::nullopt;
  return static_cast<std::uint64_t>(left);
}

// The command's listing, run once (by the first run that needs it).
Result<GitConfigListing::Listed> listed_config(const GitScope& scope, const std::filesystem::path& git,
                                               GitClock::time_point deadline) {
  std::lock_guard lock(scope.listing->mutex);
  if (scope.listing->listed) return *scope.listing->listed;
  GitConfigListing::Listed listed;
  deadline = std::min(deadline, git_deadline_in(kGitConfigListingTimeoutMs));
  const auto left = remaining_ms(deadline);
  if (!left) return GitConfigListing::Listed{out_of_time(), GitConfigEntries{}};
  // The names come from the configuration as git reads it for this
  // repository (included files too), under the fixed overrides. A writer that
  // changes it between the listing and a run can have git start a program the
  // listing did not name; the runs change no file whatever git starts. A
  // listing that fails or is cut short fails every run: it is their outcome.
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome,
                         run_contained_process(git_request(scope, git, {"config", "--list", "--name-only", "-z"},
                                                           *left, kGitListingOutputCap, git_config_overrides(),
                                                           GitWorkTree::kRoot),
                                               scope.runner->context));
  if (outcome.timed_out || outcome.exit_code() != 0) {
    listed.failed = std::move(outcome);
  } else if (outcome.stdout_truncated) {
    outcome.wait_status.reset();
    listed.failed = std::move(outcome);
  } else {
    listed.config = git_run_config(outcome.stdout_text);
  }
  scope.listing->listed = listed;
  return listed;
}

// The memory's key: the workspace and the repository its runs use. The same
// repository opened as two workspaces is read under two sets of folders.
std::string workspace_key(const GitRepositoryLocation& location) {
  return location.work_tree.string() + '\n' + location.common_dir.string() + '\n' + location.git_dir.string();
}

// The folders a run of the workspace may read: the only ones whose files are
// looked at in this process.
std::vector<std::filesystem::path> workspace_folders(const GitRepositoryLocation& location) {
  const std::vector<std::string> readable = git_readable_paths(location);
  return {readable.begin(), readable.end()};
}

// The files git reads as the repository's own configuration.
std::vector<std::filesystem::path> own_config_files(const GitRepositoryLocation& location) {
  return {location.common_dir / "config", location.git_dir / "config.worktree"};
}

// The include paths `file` names, from git reading that file alone (no
// include followed), within `deadline`.
std::optional<std::vector<std::string>> includes_named_by(const GitScope& scope, const std::filesystem::path& git,
                                                          const std::filesystem::path& file,
                                                          GitClock::time_point deadline) {
  const auto left = remaining_ms(deadline);
  if (!left) return std::nullopt;
  ContainedProcessRequest request =
      git_request(scope, git,
                  {"config", "--no-includes", "-z", "--file", file.string(), "--get-regexp",
                   "^include(if\\..*)?\\.path$"},
                  *left, kGitListingOutputCap, git_config_overrides(), GitWorkTree::kRoot);
  request.abandon.reset();
  auto ran = run_contained_process(std::move(request), scope.runner->context);
  // git config exits with 1 when nothing matches.
  if (!ran.ok() || ran->timed_out || ran->stdout_truncated) return std::nullopt;
  if (ran->exit_code() == 1 && ran->stdout_text.empty()) return std::vector<std::string>{};
  if (ran->exit_code() != 0) return std::nullopt;
  // "key\nvalue\0" each; a key without a value names nothing.
  std::vector<std::string> paths;
  std::string_view rest = ran->stdout_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const auto split = entry.find('\n');
    if (split != std::string_view::npos) paths.emplace_back(entry.substr(split + 1));
  }
  return paths;
}

}  // namespace

bool git_config_known_unreadable(const GitScope& scope) {
  const auto& memory = scope.runner->unreadable_configs;
  return memory && memory->unreadable(workspace_key(scope.location));
}

bool git_config_readable(const GitScope& scope) {
  const GitRunner& runner = *scope.runner;
  // Without git the facts tell it.
  if (!runner.executable) return true;
  auto git = runner.executable->resolve();
  if (!git.ok()) return true;
  const std::vector<std::filesystem::path> own = own_config_files(scope.location);
  const std::vector<std::filesystem::path> folders = workspace_folders(scope.location);
  GitConfigIdentity before;
  for (const auto& file : own) before.push_back(identify_config_file(file, folders));
  auto listed = listed_config(scope, *git, scope.deadline);
  // A listing that failed, and one naming more drivers than a run can be
  // given, refuse every command alike, the workspace's facts included.
  if (!listed.ok() || (!listed->failed && listed->config.ok())) return true;
  scope.abandoned->store(true, std::memory_order_release);
  // A listing the command's own deadline cut short, or the workspace's close
  // or revocation ended, says nothing of the configuration.
  const auto workspace_ended = [&runner] {
    return runner.workspace_active && !runner.workspace_active->load(std::memory_order_acquire);
  };
  if (!runner.unreadable_configs || workspace_ended() ||
      (listed->failed && (listed->failed->cancelled ||
                          (listed->failed->timed_out && GitClock::now() >= scope.deadline)))) {
    return false;
  }
  const auto walk_ms = static_cast<std::uint64_t>(runner.unreadable_configs->walk_bound().count());
  const GitClock::time_point deadline = std::min(scope.deadline, git_deadline_in(walk_ms));
  GitConfigIdentity identity = identify_git_config(own, folders, [&](const std::filesystem::path& file) {
    return includes_named_by(scope, *git, file, deadline);
  });
  // A configuration changed while it was listed is not the one that failed.
  const bool steady = std::all_of(before.begin(), before.end(), [&](const GitConfigFileIdentity& b) {
    return std::find(identity.begin(), identity.end(), b) != identity.end();
  });
  const bool root_held = !scope.root_watch || scope.root_watch->held_throughout();
  if (steady && root_held && !workspace_ended()) {
    runner.unreadable_configs->remember(workspace_key(scope.location), std::move(identity));
  }
  return false;
}

Result<ProcessOutcome> run_git(const GitScope& scope, std::vector<std::string> args, GitClock::time_point deadline,
                               std::size_t max_output_bytes, GitWorkTree work_tree) {
  const GitRunner& runner = *scope.runner;
  if (!runner.executable) {
    return new_api_error("git_unavailable", "Apple developer tools could not resolve the macOS Git executable.");
  }
  ZARIM_ASSIGN_OR_RETURN(std::filesystem::path git, runner.executable->resolve());
  deadline = std::min(deadline, scope.deadline);
  if (scope.abandoned->load(std::memory_order_acquire)) return out_of_time();
  GitConfigEntries config = git_config_overrides();
  if (git_run_reads_named_drivers(args)) {
    ZARIM_ASSIGN_OR_RETURN(GitConfigListing::Listed listed, listed_config(scope, git, deadline));
    if (listed.failed) return std::move(*listed.failed);
    ZARIM_ASSIGN_OR_RETURN(config, std::move(listed.config));
  }
  const auto left = remaining_ms(deadline);
  if (!left) return out_of_time();
  return run_contained_process(
      git_request(scope, std::move(git), std::move(args), *left, max_output_bytes, std::move(config), work_tree),
      runner.context);
}

GitReplyStderr git_stderr_for_reply(std::string_view stderr_text) {
  // Git's own wording about the arguments it was given: paths and revisions
  // in them are the validated ones this application passed.
  static const std::array<std::regex, 9> kAsked = {
      std::regex("fatal: no such path .* in [0-9A-Za-z]+"),
      std::regex("fatal: file .* has only [0-9]+ lines?"),
      std::regex("fatal: your current branch '[^']*' does not have any commits yet"),
      std::regex("fatal: bad revision( '[^']*')?"),
      std::regex("fatal: bad default revision 'HEAD'"),
      std::regex("fatal: ambiguous argument '[^']*': unknown revision or path not in the working tree\\."),
      std::regex("Use '--' to separate paths from revisions, like this:"),
      std::regex("'git <command> \\[<revision>\\.\\.\\.\\] -- \\[<file>\\.\\.\\.\\]'"),
      std::regex("fatal: not a git repository \\(or any of the parent directories\\): \\.git"),
  };
  // Longer text is never one of these few lines.
  constexpr std::size_t kLongest = 4096;
  bool asked = stderr_text.size() <= kLongest;
  std::string_view rest = stderr_text;
  while (asked && !rest.empty()) {
    const auto end = rest.find('\n');
    const std::string line(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    asked = std::any_of(kAsked.begin(), kAsked.end(), [&](const std::regex& r) { return std::regex_match(line, r); });
  }
  if (asked) return {std::string(stderr_text), false};
  return {"Git's message was withheld: it may quote a file of the repository's choosing.", true};
}

Status check_git_outcome(std::string_view label, const ProcessOutcome& outcome) {
  if (outcome.timed_out) {
    return new_api_error("git_timeout", std::string(label) + " exceeded its time limit.");
  }
  const auto code = outcome.exit_code();
  if (code != 0) {
    GitReplyStderr stderr_text = git_stderr_for_reply(outcome.stderr_text);
    Json details{{"exitCode", code ? Json(*code) : Json()},
                 {"stderr", std::move(stderr_text.text)},
                 {"stderrTruncated", outcome.stderr_truncated || stderr_text.withheld}};
    return api_error_with_owned_message("git_failed", std::string(label) + " failed.", std::move(details));
  }
  return ok_status();
}

Status check_git_path_outcome(const ProcessOutcome& outcome) {
  if (outcome.timed_out) {
    return new_api_error("git_path_preflight_timeout", "Git path inspection exceeded its time limit.");
  }
  if (outcome.exit_code() != 0) {
    return new_api_error("git_path_preflight_failed", "Git paths could not be inspected safely.");
  }
  return ok_status();
}

Result<std::string> validate_git_path(std::string_view text) {
  ZARIM_ASSIGN_OR_RETURN(RelativePath path, validate_safe_relative_path(text));
  std::string normalised = relative_path_text(path);
  if (!normalised.empty() && normalised.front() == ':') {
    return new_api_error("git_pathspec_rejected",
                         "Git pathspec magic is not accepted; provide a literal workspace-relative path.");
  }
  return normalised;
}

namespace {

ApiError too_large() {
  return new_api_error("git_path_preflight_too_large", "Git affected too many paths to inspect safely.");
}

}  // namespace

Result<std::vector<std::string>> validate_git_listing(const ProcessOutcome& outcome) {
  ZARIM_TRY(check_git_path_outcome(outcome));
  if (outcome.stdout_truncated) return too_large();
  std::vector<std::string> paths;
  std::size_t characters = 0;
  std::size_t bytes = 0;
  std::string_view rest = outcome.stdout_text;
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (piece.empty()) continue;
    const std::size_t count = scalar_count(piece);
    characters = count > std::numeric_limits<std::size_t>::max() - characters
                     ? std::numeric_limits<std::size_t>::max()
                     : characters + count;
    if (paths.size() >= kGitMaxListedPaths || characters > kGitMaxListedChars) return too_large();
    ZARIM_ASSIGN_OR_RETURN(std::string path, validate_git_path(piece));
    bytes += path.size() + 1;
    if (bytes > kGitMaxListedBytes) return too_large();
    paths.push_back(std::move(path));
  }
  return paths;
}

Result<std::vector<std::string>> preflight_git_paths(const GitScope& scope, std::vector<std::string> args) {
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome, run_git(scope, std::move(args), scope.deadline, kGitListingOutputCap));
  return validate_git_listing(outcome);
}

Status require_path_within_workspace(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (path_within(path, root)) return ok_status();
  return new_api_error("workspace_boundary_rejected", "The resolved path escapes the opened workspace.");
}

}  // namespace zarim
