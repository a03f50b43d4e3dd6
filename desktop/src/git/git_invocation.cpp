#include "desktop/src/git/git_invocation.h"

#include <limits>

#include "desktop/src/lib/unicode.h"

namespace zarim {

GitRunner system_git_runner(ContainedRunContext context, std::shared_ptr<GitExecutable> executable) {
  GitRunner runner;
  runner.executable = executable ? std::move(executable) : std::make_shared<GitExecutable>();
  runner.context = std::move(context);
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

Result<ProcessOutcome> run_git(const GitRunner& runner, const std::filesystem::path& cwd,
                               std::vector<std::string> args, std::uint64_t timeout_ms,
                               std::size_t max_output_bytes) {
  if (!runner.executable) {
    return new_api_error("git_unavailable", "Apple developer tools could not resolve the macOS Git executable.");
  }
  ZARIM_ASSIGN_OR_RETURN(std::filesystem::path git, runner.executable->resolve());
  ContainedProcessRequest request;
  request.program = std::move(git);
  request.argv = git_option_prefix();
  request.argv.insert(request.argv.end(), std::make_move_iterator(args.begin()),
                      std::make_move_iterator(args.end()));
  request.cwd = cwd;
  request.timeout_ms = timeout_ms;
  request.max_output_bytes = max_output_bytes;
  request.git_mode = true;
  return run_contained_process(std::move(request), runner.context);
}

Status check_git_outcome(std::string_view label, const ProcessOutcome& outcome) {
  if (outcome.timed_out) {
    return new_api_error("git_timeout", std::string(label) + " exceeded its time limit.");
  }
  const auto code = outcome.exit_code();
  if (code != 0) {
    Json details{{"exitCode", code ? Json(*code) : Json()},
                 {"stderr", outcome.stderr_text},
                 {"stderrTruncated", outcome.stderr_truncated}};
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
    paths.push_back(std::move(path));
  }
  return paths;
}

Result<std::vector<std::string>> preflight_git_paths(const GitRunner& runner, const std::filesystem::path& cwd,
                                                     std::vector<std::string> args) {
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome,
                         run_git(runner, cwd, std::move(args), kGitCommandTimeoutMs, kGitListingOutputCap));
  return validate_git_listing(outcome);
}

Status require_path_within_workspace(const std::filesystem::path& root, const std::filesystem::path& path) {
  if (path_within(path, root)) return ok_status();
  return new_api_error("workspace_boundary_rejected", "The resolved path escapes the opened workspace.");
}

}  // namespace zarim
