// The audited repository commands git_status, git_diff, git_log and git_inspect: decode, look up
// the workspace, run the body on a blocking worker (which holds the root lock
// across every git run), audit, answer.

#include <chrono>
#include <cstdio>
#include <functional>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/git/git_diff.h"
#include "desktop/src/git/git_inspect.h"
#include "desktop/src/git/git_log.h"
#include "desktop/src/git/git_status.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/root_name_watch.h"
#include "desktop/src/workspaces/open_workspace.h"
#include "desktop/src/workspaces/workspace_requests.h"

namespace zarim {
namespace {

// Used by the diff and log decoders, which let members they do not know pass; the inspect decoder
// leaves the policy out and is the strict one.
constexpr DecodePolicy kIgnoreUnknown{.refuse_unknown = false};

// Turns the JSON into a request, or returns nothing with the cause in reason. Members that were
// not sent stay absent instead of getting a default here, so run_git_diff can tell "not given"
// from a given value.
std::optional<GitDiffRequest> decode_diff_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "GitDiffRequest", {"workspaceId", "staged", "path", "contextLines", "maxBytes"},
                  kIgnoreUnknown);
  GitDiffRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.staged = d.optional_bool("staged");
  r.path = d.optional_string("path");
  r.context_lines = d.optional_uint<std::uint8_t>("contextLines");
  r.max_bytes = d.optional_uint<std::uint64_t>("maxBytes");
  // Asked only after all the members have been read, so a failure in one of them discards the
  // whole record.
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

struct GitLogRequest {
  std::string workspace_id;
  // Passed on to run_git_log as it came, absent included; no default or upper bound is applied in
  // this decoder.
  std::optional<std::uint64_t> limit;
};

std::optional<GitLogRequest> decode_log_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "GitLogRequest", {"workspaceId", "limit"}, kIgnoreUnknown);
  GitLogRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.limit = d.optional_uint<std::uint64_t>("limit");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// Unknown members are refused: a member the operation does not take must not
// pass unseen.
std::optional<GitInspectRequest> decode_inspect_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "GitInspectRequest",
                  {"workspaceId", "operation", "revision", "path", "startLine", "endLine", "includeRemote", "limit",
                   "maxBytes"});
  GitInspectRequest r;
  r.workspace_id = d.required_string("workspaceId");
  const std::string operation = d.required_string("operation");
  // Parsed only while nothing has failed, so that a missing workspaceId or operation is not
  // followed by a complaint about an unknown variant.
  if (!d.failed()) {
    if (auto parsed = parse_git_inspect_operation(operation)) {
      r.operation = *parsed;
    } else {
      // Goes through the decoder so that finish() below reports it like any other failure. An
      // operation of "log" would end here.
      d.fail("unknown variant `" + operation + "`, expected one of `show`, `blame`, `branches`, `worktrees`");
    }
  }
  // These members are read alike for every operation; whether one fits the chosen operation, such
  // as startLine with show, is not checked here.
  r.revision = d.optional_string("revision");
  r.path = d.optional_string("path");
  r.start_line = d.optional_uint<std::uint32_t>("startLine");
  r.end_line = d.optional_uint<std::uint32_t>("endLine");
  r.include_remote = d.optional_bool("includeRemote");
  r.limit = d.optional_uint<std::uint64_t>("limit");
  r.max_bytes = d.optional_uint<std::uint64_t>("maxBytes");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// Tells a worker that failed to deliver from a command that failed, as both arrive in the same
// Result. The handlers reject the former directly, without going through answer_audited.
bool is_join_failure(const ApiError& error) { return error.code == "worker_join_failed"; }

// Every git run names the workspace's root: a failure of a command during
// which that name did not lead to the folder the workspace holds (another
// process moved or replaced it, if only for a moment) is that change's, and
// its own cause goes to the log. A command that answered read only that
// folder (its runs enter it and may read nothing else), and its answer
// stands.
template <class T>
Result<T> unless_root_moved_meanwhile(const char* command, const WorkspaceSession& workspace, GitRunner runner,
                                      const std::function<Result<T>(const GitRunner&)>& body) {
  // The runner is a by-value parameter, so the watch is set on this copy alone and the caller's
  // runner stays as it was. The watch must exist before the body starts, or a move during the
  // first git run could be missed.
  runner.root_watch = std::make_shared<const RootNameWatch>(workspace_opened_root(workspace));
  const RootNameWatch& watch = *runner.root_watch;
  // When the name already leads elsewhere at the start, the body is not called at all and no git
  // run begins.
  Result<T> result = watch.named_at_start() ? body(runner) : Result<T>(root_name_changed_error());
  // A success returns before the watch is asked again, so a move during the run changes the answer
  // only when the command failed.
  if (result.ok() || watch.held_throughout()) return result;
  const ApiError& own = result.error();
  // A body that already reported the changed root has no other cause worth logging. For other
  // codes this line is the one place here where the original failure is kept, since the caller
  // gets the root error instead.
  if (own.code != "workspace_root_changed") {
    std::fprintf(stderr,
                 "zarim: %s of workspace %s: its folder %s was moved or replaced while the command ran; the "
                 "command's own failure: %s: %s\n",
                 command, workspace.info.id.c_str(), workspace.root.c_str(), own.code.c_str(), own.message.c_str());
  }
  return root_name_changed_error();
}

// A workspace closed or revoked while its command ran ended the command's git
// runs: a failure then is the close's, answered as for a command that came
// after it.
template <class T>
Result<T> unless_closed_meanwhile(Result<T> result, const WorkspaceSession& workspace) {
  // Looks at the workspace after the body has ended, because the close may come at any moment of
  // the run. A success is passed through even if the workspace has been closed since.
  if (!result.ok() && !workspace_is_active(workspace)) {
    return workspace_not_active_error();
  }
  return result;
}

// A command's body on its blocking worker, its failure answered as above.
template <class T>
Result<T> git_command_body(const char* command, const WorkspaceSession& workspace, const GitRunner& runner,
                           const std::function<Result<T>(const GitRunner&)>& body) {
  // The order of the wrappers decides which cause wins: with the folder moved and the workspace
  // closed, the caller hears that the workspace is not active. T is spelled out because it cannot
  // be deduced from a lambda passed for a std::function.
  return unless_closed_meanwhile(unless_root_moved_meanwhile<T>(command, workspace, runner, body), workspace);
}

// The other three handlers follow the same steps. An unknown workspace or a failed join is
// rejected directly; once the body has delivered a result, success and failure alike go through
// answer_audited.
void git_status(Call& call) {
  auto request = decode_request<WorkspaceRequest>(call, &deserialize_workspace_request);
  if (!request) return;
  // Taken after decoding and before the lookup, so the time measured from it includes waiting for
  // a worker as well as the git runs.
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  // The outer lambda owns its workspace and runner, as it runs on another thread. The inner one
  // may capture by reference, because git_command_body calls it before the outer one returns.
  auto status = call.app.runtime->run_blocking(
      [workspace = *workspace, runner = workspace_git_runner(call.app, *workspace)] {
        // The body must use the runner it is handed, not the captured one: only watched carries
        // the root watch.
        return git_command_body<GitStatus>("git_status", workspace, runner, [&](const GitRunner& watched) {
          return run_git_status(workspace, watched);
        });
      });
  if (!status.ok() && is_join_failure(status.error())) return call.resolver.reject(status.error());
  AuditedOutcome outcome = status.ok() ? Result<Json>(git_status_json(*status)) : Result<Json>(status.error());
  outcome.workspace_id = request->workspace_id;
  // Set on success only, as there is no status to count otherwise. A tree with 250 changed entries
  // gives clean false and entries 250.
  if (status.ok()) outcome.details = Json{{"clean", status->clean}, {"entries", status->entries.size()}};
  answer_audited(call, "git_status", started, std::move(outcome));
}

void git_diff(Call& call) {
  auto request = decode_request<GitDiffRequest>(call, &decode_diff_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  // Captures a copy of the request, leaving the original here for the audit fields filled in after
  // the worker is done.
  auto diff = call.app.runtime->run_blocking(
      [workspace = *workspace, request = *request, runner = workspace_git_runner(call.app, *workspace)] {
        return git_command_body<GitDiffResult>("git_diff", workspace, runner, [&](const GitRunner& watched) {
          return run_git_diff(workspace, request, watched);
        });
      });
  if (!diff.ok() && is_join_failure(diff.error())) return call.resolver.reject(diff.error());
  AuditedOutcome outcome = diff.ok() ? Result<Json>(git_diff_json(*diff)) : Result<Json>(diff.error());
  outcome.workspace_id = request->workspace_id;
  // The path as the caller gave it, not its normalised form.
  if (request->path && !trim_unicode_white_space(*request->path).empty()) outcome.resource = *request->path;
  // The audit details get the size of the diff and not its text. With truncated set, bytes is the
  // size of what was returned, not of the full diff.
  if (diff.ok()) outcome.details = Json{{"bytes", diff->diff.size()}, {"truncated", diff->truncated}};
  answer_audited(call, "git_diff", started, std::move(outcome));
}

void git_log(Call& call) {
  auto request = decode_request<GitLogRequest>(call, &decode_log_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  // Only the limit is captured, since run_git_log needs nothing else from the request.
  auto log = call.app.runtime->run_blocking(
      [workspace = *workspace, limit = request->limit, runner = workspace_git_runner(call.app, *workspace)] {
        return git_command_body<std::vector<GitCommit>>("git_log", workspace, runner, [&](const GitRunner& watched) {
          return run_git_log(workspace, limit, watched);
        });
      });
  if (!log.ok() && is_join_failure(log.error())) return call.resolver.reject(log.error());
  AuditedOutcome outcome = log.ok() ? Result<Json>(git_log_json(*log)) : Result<Json>(log.error());
  outcome.workspace_id = request->workspace_id;
  // Records how many commits were returned; their messages and authors stay out of the details.
  if (log.ok()) outcome.details = Json{{"commits", log->size()}};
  answer_audited(call, "git_log", started, std::move(outcome));
}

void git_inspect(Call& call) {
  auto request = decode_request<GitInspectRequest>(call, &decode_inspect_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  // The whole request travels to the worker, where run_git_inspect picks the operation; this
  // handler does the same for all four of them.
  auto inspected = call.app.runtime->run_blocking(
      [workspace = *workspace, request = *request, runner = workspace_git_runner(call.app, *workspace)] {
        return git_command_body<GitInspectResult>("git_inspect", workspace, runner, [&](const GitRunner& watched) {
          return run_git_inspect(workspace, request, watched);
        });
      });
  if (!inspected.ok() && is_join_failure(inspected.error())) return call.resolver.reject(inspected.error());
  AuditedOutcome outcome =
      inspected.ok() ? Result<Json>(git_inspect_json(*inspected)) : Result<Json>(inspected.error());
  outcome.workspace_id = request->workspace_id;
  // Depends on the request alone, so a failed blame still names its path in the audit.
  if (request->path && !trim_unicode_white_space(*request->path).empty()) outcome.resource = *request->path;
  if (inspected.ok()) {
    // The operation is taken from the result and not from the request, so it is available only
    // inside this success branch.
    outcome.details = Json{{"operation", std::string(git_inspect_operation_name(inspected->operation))},
                           {"bytes", inspected->output.size()},
                           {"truncated", inspected->truncated}};
  }
  answer_audited(call, "git_inspect", started, std::move(outcome));
}

}  // namespace

// Adds to the rows already there. The handlers are local to this source file, so these pointers
// are the way in from outside. Each name is repeated as text in its handler's calls to
// git_command_body and answer_audited; a rename has to change all three, or the log and the audit
// will disagree with the command table.
void append_git_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"git_status", CommandKind::kAsync, &git_status});
  rows.push_back({"git_diff", CommandKind::kAsync, &git_diff});
  rows.push_back({"git_log", CommandKind::kAsync, &git_log});
  rows.push_back({"git_inspect", CommandKind::kAsync, &git_inspect});
}

}  // namespace zarim
