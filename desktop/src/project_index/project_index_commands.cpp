// The audited commands refresh_project_index, project_index_status and
// search_project_index: decode, look up the workspace, run the body on a
// blocking worker, audit, answer. The query reaches the audit only as the
// SHA-256 of its text as received.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/project_index/index_refresh.h"
#include "desktop/src/project_index/index_search.h"
#include "desktop/src/project_index/index_status.h"
#include "desktop/src/project_index/index_store.h"

namespace zarim {
namespace {

struct RefreshProjectIndexRequest {
  std::string workspace_id;
  bool force = false;
};

struct ProjectIndexStatusRequest {
  std::string workspace_id;
};

// Reads the members through one RecordDecoder and asks finish for the outcome: on a failure the
// text goes to reason and nothing is returned, so a half-read request does not reach the command.
// An absent force counts as false.
std::optional<RefreshProjectIndexRequest> decode_refresh_request(const Json& value,
                                                                 std::string& reason) {
  RecordDecoder d(value, "RefreshProjectIndexRequest", {"workspaceId", "force"});
  RefreshProjectIndexRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.force = d.optional_bool("force").value_or(false);
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

std::optional<ProjectIndexStatusRequest> decode_status_request(const Json& value,
                                                               std::string& reason) {
  RecordDecoder d(value, "ProjectIndexStatusRequest", {"workspaceId"});
  ProjectIndexStatusRequest r;
  r.workspace_id = d.required_string("workspaceId");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// Shared by the two refusals of kind, so a wrong type and an unknown text name the same choices.
constexpr std::string_view kKindVariants = "expected one of `text`, `reference`, `symbol`";

std::optional<SearchProjectIndexRequest> decode_search_request(const Json& value,
                                                               std::string& reason) {
  RecordDecoder d(value, "SearchProjectIndexRequest",
                  {"workspaceId", "query", "kind", "caseSensitive", "pathPrefix", "maxResults"});
  SearchProjectIndexRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.query = d.required_string("query");
  // Absent means "text"; null, another type or another text is refused.
  if (const Json* kind = d.get("kind")) {
    // The type is tested first so that the last branch may take the value as a string.
    if (!kind->is_string()) {
      d.fail("invalid type: " + describe_unexpected(*kind) + ", " + std::string(kKindVariants));
    } else if (*kind == "text") {
      r.kind = ProjectIndexQueryKind::kText;
    } else if (*kind == "reference") {
      r.kind = ProjectIndexQueryKind::kReference;
    } else if (*kind == "symbol") {
      r.kind = ProjectIndexQueryKind::kSymbol;
    } else {
      d.fail("unknown variant `" + kind->get<std::string>() + "`, " + std::string(kKindVariants));
    }
  }
  r.case_sensitive = d.optional_bool("caseSensitive").value_or(false);
  // pathPrefix and maxResults stay optional here: their absence is passed on to the search, while
  // caseSensitive is settled as false.
  r.path_prefix = d.optional_string("pathPrefix");
  r.max_results = d.optional_uint<std::uint64_t>("maxResults");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// Tells a worker that failed from a body that returned an error. Refresh and search reject the
// first at once, without an audit event, and audit the second.
bool is_join_failure(const ApiError& error) { return error.code == "worker_join_failed"; }

// Builds the event and returns it as record_audit_event gives it back, because the reply carries
// the event too. Call it after the work is done: the elapsed time is taken here, counted from
// started.
AuditEvent record(Call& call, std::string_view action, const std::string& workspace_id,
                  bool success, std::chrono::steady_clock::time_point started, Json details) {
  AuditEvent event = new_audit_event(action, workspace_id, std::nullopt,
                                     success ? "success" : "error", elapsed_millis(started),
                                     std::move(details));
  const AppState& state = call.app.state;
  return record_audit_event(*state.audit_buffer, state.receipt_store, std::move(event));
}

// Decodes, finds the workspace, refreshes on a worker, audits and then answers. A request that
// cannot be decoded, a workspace that is not open and a failed worker end it before the audit; an
// error from the refresh itself is audited and then rejected.
void refresh_project_index(Call& call) {
  auto request = decode_request<RefreshProjectIndexRequest>(call, &decode_refresh_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  // The closure takes its own copy of the state, so the worker does not reach through call.
  const AppState state = clone_app_state(call.app.state);
  // Taken out before the workspace is moved into the closure below; the check after the run still
  // needs it.
  const std::shared_ptr<std::atomic<bool>> active = workspace->active;
  // The walk reads the folder and the store is none of a child's, a secret's
  // or a receipt's: a reader's work, which the workspace's close does not
  // wait for.
  auto status = call.app.runtime->run_reading(
      [workspace = std::move(*workspace), force = request->force, state] {
        return refresh_project_index_blocking(workspace, force, *state.project_index_cache,
                                              *state.project_index_locks,
                                              state.project_index_root);
      });
  // Comes before the audit, so the event and the answer are based on the same status.
  status = unless_closed_while_reading(std::move(status), active);
  if (!status.ok() && is_join_failure(status.error())) return call.resolver.reject(status.error());
  // Success records counts and failure only the error's code; the message stays out of the audit.
  Json details = Json::object();
  if (status.ok()) {
    details["filesIndexed"] = status->files_indexed;
    details["filesReused"] = status->files_reused;
    details["linesIndexed"] = status->lines_indexed;
    details["truncated"] = status->truncated;
  } else {
    details["code"] = status.error().code;
  }
  AuditEvent event = record(call, "refresh_project_index", request->workspace_id, status.ok(),
                            started, std::move(details));
  if (!status.ok()) return call.resolver.reject(status.error());
  call.resolver.resolve_text(write_project_index_status_reply(*status, event));
}

// Unlike the other two commands, this one audits only success: an error of the run is rejected
// before any event is made. A missing index is not an error here.
void project_index_status(Call& call) {
  auto request = decode_request<ProjectIndexStatusRequest>(call, &decode_status_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  const AppState state = clone_app_state(call.app.state);
  // Reading up to 64 MiB is blocking work: it runs on a blocking worker, not
  // on the command's task.
  auto status = call.app.runtime->run_blocking(
      [digest = workspace_root_digest(workspace->info.root), state]() -> Result<ProjectIndexStatus> {
        // The digest was computed in the capture list, so the worker needs no workspace. A null
        // index gives a default status, which the reply shows as "not_ready" with zero counts.
        SharedProjectIndex index =
            load_project_index(*state.project_index_cache, state.project_index_root, digest);
        return index ? project_index_status_of(index->index) : ProjectIndexStatus{};
      });
  if (!status.ok()) return call.resolver.reject(status.error());
  Json details = Json::object();
  details["state"] = project_index_state_text(*status);
  details["filesIndexed"] = status->files_indexed;
  AuditEvent event = record(call, "project_index_status", request->workspace_id, true, started,
                            std::move(details));
  call.resolver.resolve_text(write_project_index_status_reply(*status, event));
}

void search_project_index(Call& call) {
  auto request = decode_request<SearchProjectIndexRequest>(call, &decode_search_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  // Hashed before the run, from the text as decoded, so blanks around the query change the hash
  // though not the matches.
  const std::string query_sha256 = sha256_hex(request->query);
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  const AppState state = clone_app_state(call.app.state);
  // The request is copied because its workspace_id is needed for the audit; the workspace is
  // moved, as nothing reads it afterwards.
  auto outcome = call.app.runtime->run_blocking(
      [workspace = std::move(*workspace), request = *request, state] {
        return search_project_index_blocking(workspace, request, *state.project_index_cache,
                                             state.project_index_root);
      });
  if (!outcome.ok() && is_join_failure(outcome.error())) {
    return call.resolver.reject(outcome.error());
  }
  Json details = Json::object();
  if (outcome.ok()) {
    // The hash goes in only on success; a refused query leaves just its code.
    details["querySha256"] = query_sha256;
    details["matches"] = outcome->matches.size();
    details["filesScanned"] = outcome->files_scanned;
    details["truncated"] = outcome->truncated;
  } else {
    details["code"] = outcome.error().code;
  }
  AuditEvent event = record(call, "search_project_index", request->workspace_id, outcome.ok(),
                            started, std::move(details));
  if (!outcome.ok()) return call.resolver.reject(outcome.error());
  call.resolver.resolve_text(serialize_search_reply(*outcome, event));
}

}  // namespace

// The three handlers have internal linkage, so the command table reaches them only through these
// rows.
void append_project_index_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"refresh_project_index", CommandKind::kAsync, &refresh_project_index});
  rows.push_back({"project_index_status", CommandKind::kAsync, &project_index_status});
  rows.push_back({"search_project_index", CommandKind::kAsync, &search_project_index});
}

}  // namespace zarim
