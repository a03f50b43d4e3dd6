// The eight workspace commands: open from the picker, reopen a saved folder,
// inspect, switch full access on and off, close, describe a path, and revoke
// every local authority of the session.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/receipts/support_audit.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "desktop/src/workspace_fs/relative_path.h"
#include "desktop/src/workspaces/answer_after_release.h"
#include "desktop/src/workspaces/full_access.h"
#include "desktop/src/workspaces/open_workspace.h"
#include "desktop/src/workspaces/revocation.h"
#include "desktop/src/workspaces/workspace_inspection.h"
#include "desktop/src/workspaces/workspace_requests.h"
#include "desktop/src/workspaces/workspace_teardown.h"

namespace zarim {
namespace {

using Clock = std::chrono::steady_clock;

bool is_join_failure(const ApiError& error) { return error.code == "worker_join_failed"; }

// The members of the file-read request that describing a path uses.
struct DescribePathRequest {
  std::string workspace_id;
  std::string path;
};

std::optional<DescribePathRequest> decode_describe_path_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "ReadWorkspaceFileRequest", {"workspaceId", "path", "maxBytes"},
                  DecodePolicy{.refuse_unknown = false});
  DescribePathRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.path = d.required_string("path");
  (void)d.optional_uint<std::uint64_t>("maxBytes");  // accepted and ignored
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

void pick_and_open_workspace(Call& call) {
  auto request = decode_request<PickWorkspaceRequest>(call, &decode_pick_workspace_request);
  if (!request) return;
  const auto started = Clock::now();
  // Read before the picker opens: a revocation while it is up makes the
  // registration fail.
  const AppState state = clone_app_state(call.app.state);
  const std::uint64_t generation = state.authority_generation->value.load(std::memory_order_acquire);
  auto data_dir = resolve_product_data_path();
  if (!data_dir.ok()) return call.resolver.reject(data_dir.error());

  auto chosen = call.app.runtime->run_blocking([app = call.app] { return pick_workspace_path_blocking(app); });
  if (!chosen.ok() && is_join_failure(chosen.error())) return call.resolver.reject(chosen.error());
  Result<std::optional<OpenedWorkspace>> opened = chosen.ok() ? Result<std::optional<OpenedWorkspace>>(std::nullopt)
                                                              : Result<std::optional<OpenedWorkspace>>(chosen.error());
  if (chosen.ok() && *chosen) {
    // Opening the root only reads it, and may wait in the kernel on a mount
    // that never answers: neither the program's end nor another folder's
    // opening waits for it.
    auto root = call.app.runtime->run_reading(
        [path = **chosen, dir = *data_dir] { return open_workspace_root(path, dir); });
    if (!root.ok() && is_join_failure(root.error())) return call.resolver.reject(root.error());
    if (!root.ok()) {
      opened = root.error();
    } else {
      // The git facts read the folder too (its `.git`, in this process), and
      // the mount may go silent at any moment: as for the root.
      auto registered = call.app.runtime->run_reading(
          [state, root = std::move(*root), generation, git = application_git_runner(call.app)] {
            return open_workspace_task(state, root, generation, git);
          });
      if (!registered.ok() && is_join_failure(registered.error())) return call.resolver.reject(registered.error());
      opened = registered.ok() ? Result<std::optional<OpenedWorkspace>>(std::move(*registered))
                               : Result<std::optional<OpenedWorkspace>>(registered.error());
    }
  }

  AuditedOutcome outcome =
      opened.ok() ? Result<Json>(open_workspace_reply_data(*opened)) : Result<Json>(opened.error());
  if (opened.ok()) {
    const auto& workspace = *opened;
    if (workspace) outcome.workspace_id = workspace->info.id;
    outcome.details = Json{{"selected", workspace.has_value()},
                           {"isGitRepository", workspace ? Json(workspace->info.is_git_repository) : Json()},
                           {"stoppedProcesses", 0}};
  }
  answer_audited(call, "pick_and_open_workspace", started, std::move(outcome));
}

void reopen_workspace(Call& call) {
  auto request = decode_request<OpenWorkspaceRequest>(call, &decode_open_workspace_request);
  if (!request) return;
  const auto started = Clock::now();
  const AppState state = clone_app_state(call.app.state);
  const std::uint64_t generation = state.authority_generation->value.load(std::memory_order_acquire);
  std::optional<std::string> resource;
  if (!trim_unicode_white_space(request->path).empty()) resource = request->path;
  auto data_dir = resolve_product_data_path();
  if (!data_dir.ok()) return call.resolver.reject(data_dir.error());

  auto fail = [&](ApiError error) {
    AuditedOutcome outcome{Result<Json>(std::move(error))};
    outcome.resource = resource;
    answer_audited(call, "reopen_workspace", started, std::move(outcome));
  };

  // As for the picker's folder: the end does not wait for a root that waits
  // in the kernel.
  auto root = call.app.runtime->run_reading(
      [path = request->path, dir = *data_dir] { return reopen_workspace_blocking(path, dir); });
  if (!root.ok()) return fail(root.error());

  auto consent = call.app.runtime->run_blocking(
      [app = call.app, canonical = root->canonical_root] {
        return request_reopen_consent_blocking(app, canonical);
      });
  if (!consent.ok()) return fail(consent.error());
  if (!*consent) {
    root = OpenedRoot{};  // the handle is closed now, not when the reply has gone
    return fail(new_api_error("native_workspace_consent_denied",
                              "The saved workspace was not reopened because native consent was denied."));
  }

  // The git facts read the folder (its `.git`, in this process), which may
  // have gone silent since the consent: as for the root.
  auto opened = call.app.runtime->run_reading(
      [state, root = std::move(*root), generation, git = application_git_runner(call.app)] {
        return open_workspace_task(state, root, generation, git);
      });
  if (!opened.ok()) return fail(opened.error());

  AuditedOutcome outcome = Result<Json>(open_workspace_reply_data(*opened));
  outcome.workspace_id = opened->info.id;
  outcome.resource = resource;
  outcome.details = Json{{"isGitRepository", opened->info.is_git_repository}, {"stoppedProcesses", 0}};
  answer_audited(call, "reopen_workspace", started, std::move(outcome));
}

void inspect_workspace(Call& call) {
  auto request = decode_request<WorkspaceRequest>(call, &deserialize_workspace_request);
  if (!request) return;
  const auto started = Clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  // The scan only reads: the workspace's close does not wait for it, nor
  // does the program's end. Nor for git's facts, which read the folder's
  // `.git` in this process.
  auto statistics = call.app.runtime->run_reading([workspace = *workspace] { return scan_for_inspection(workspace); });
  statistics = unless_closed_while_reading(std::move(statistics), workspace->active);
  if (!statistics.ok() && is_join_failure(statistics.error())) return call.resolver.reject(statistics.error());
  Result<WorkspaceInspection> inspected =
      !statistics.ok() ? Result<WorkspaceInspection>(statistics.error())
                       : call.app.runtime->run_reading([workspace = *workspace, statistics = *statistics,
                                                         git = workspace_git_runner(call.app, *workspace)] {
                           return inspect_with_git(workspace, statistics, git);
                         });
  if (!inspected.ok() && is_join_failure(inspected.error())) return call.resolver.reject(inspected.error());

  AuditedOutcome outcome = inspected.ok() ? Result<Json>(workspace_inspection_json(*inspected))
                                          : Result<Json>(inspected.error());
  outcome.workspace_id = request->workspace_id;
  if (inspected.ok()) {
    outcome.details =
        Json{{"files", inspected->statistics.files}, {"truncated", inspected->statistics.truncated}};
  }
  answer_audited(call, "inspect_workspace", started, std::move(outcome));
}

Json full_access_data(const std::string& workspace_id, bool enabled) {
  return Json{{"workspaceId", workspace_id}, {"enabled", enabled}};
}

void enable_workspace_full_access(Call& call) {
  auto request = decode_request<SetWorkspaceFullAccessRequest>(call, &decode_set_full_access_request);
  if (!request) return;
  const auto started = Clock::now();
  const AppState& state = call.app.state;
  auto workspace = require_open_workspace(*state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  const std::string id = workspace->info.id;

  bool granted = false;
  {
    std::lock_guard lock(state.full_access->mutex);
    granted = state.full_access->workspace_ids.contains(id);
  }
  if (granted) {
    AuditedOutcome outcome = Result<Json>(full_access_data(id, true));
    outcome.workspace_id = id;
    outcome.details = Json{{"enabled", true}, {"reused", true}};
    return answer_audited(call, "enable_workspace_full_access", started, std::move(outcome));
  }

  // No lock is held while the user decides.
  auto accepted = call.app.runtime->run_blocking([app = call.app, name = workspace->info.name] {
    return Result<bool>(confirm_full_access_blocking(app, name));
  });
  if (!accepted.ok()) return call.resolver.reject(accepted.error());
  if (!*accepted) {
    AuditedOutcome outcome = Result<Json>(new_api_error("full_access_denied", "Full access was not enabled."));
    outcome.workspace_id = id;
    return answer_audited(call, "enable_workspace_full_access", started, std::move(outcome));
  }

  // Still open and active, and granted, in one step against a close or a
  // revocation (both remove the workspace before its grant).
  {
    std::lock_guard registry_lock(state.open_workspaces->mutex);
    auto it = state.open_workspaces->entries.find(id);
    if (it == state.open_workspaces->entries.end() || !it->second) {
      return call.resolver.reject(workspace_not_open_error());
    }
    if (!it->second->active || !it->second->active->load()) {
      return call.resolver.reject(workspace_not_active_error());
    }
    std::lock_guard grants_lock(state.full_access->mutex);
    state.full_access->workspace_ids.insert(id);
  }
  AuditedOutcome outcome = Result<Json>(full_access_data(id, true));
  outcome.workspace_id = id;
  outcome.details = Json{{"enabled", true}};
  answer_audited(call, "enable_workspace_full_access", started, std::move(outcome));
}

void disable_workspace_full_access(Call& call) {
  auto request = decode_request<SetWorkspaceFullAccessRequest>(call, &decode_set_full_access_request);
  if (!request) return;
  const auto started = Clock::now();
  auto workspace = require_open_workspace(*call.app.state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  remove_full_access_grant(*call.app.state.full_access, request->workspace_id);
  AuditedOutcome outcome = Result<Json>(full_access_data(request->workspace_id, false));
  outcome.workspace_id = request->workspace_id;
  outcome.details = Json{{"enabled", false}};
  answer_audited(call, "disable_workspace_full_access", started, std::move(outcome));
}

void close_workspace(Call& call) {
  auto request = decode_request<WorkspaceRequest>(call, &deserialize_workspace_request);
  if (!request) return;
  const auto started = Clock::now();
  HeldRoots held;
  const WorkspaceCloseOutcome closed = close_workspace_sessions(call.app.state, request->workspace_id, &held);
  answer_after_release(call, std::move(held), [started, id = request->workspace_id, closed](Call& call) {
    AuditedOutcome outcome = Result<Json>(
        Json{{"workspaceId", id}, {"closed", closed.closed}, {"stoppedProcesses", closed.stopped_processes}});
    outcome.workspace_id = id;
    outcome.details = Json{{"closed", closed.closed}, {"stoppedProcesses", closed.stopped_processes}};
    answer_audited(call, "close_workspace", started, std::move(outcome));
  });
}

void describe_workspace_path(Call& call) {
  auto request = decode_request<DescribePathRequest>(call, &decode_describe_path_request);
  if (!request) return;
  const auto started = Clock::now();
  const AppState& state = call.app.state;
  // Nothing in the folder is opened or looked at, so the root lock, which an
  // operation on a mount that never answers can hold as long as it likes, is
  // not waited for: the session's active flag alone says whether a close
  // came first (closes run in the order calls come, on this same thread).
  auto workspace = require_open_workspace(*state.open_workspaces, request->workspace_id);
  if (!workspace.ok()) return call.resolver.reject(workspace.error());
  auto relative = validate_relative_path(request->path, /*allow_empty=*/true);
  if (!relative.ok()) return call.resolver.reject(relative.error());

  const std::string display_path = path_text(workspace->root) + "/" + relative_path_text(*relative);
  // The path itself never reaches the audit.
  AuditEvent event = new_audit_event("describe_workspace_path", request->workspace_id, std::nullopt,
                                     "success", elapsed_millis(started), Json{{"metadataOnly", true}});
  event = record_audit_event(*state.audit_buffer, state.receipt_store, std::move(event));

  Json reply = Json::object();
  reply["data"] = Json{{"displayPath", display_path}};
  write_audit_field(reply, event);
  call.resolver.resolve(reply);
}

void revoke_local_authorities(Call& call) {
  const auto started = Clock::now();
  HeldRoots held;
  const RevocationSummary summary = revoke_all_local_authorities(call.app.state, &held);
  answer_after_release(call, std::move(held), [started, summary](Call& call) {
    AuditedOutcome outcome = Result<Json>(revocation_summary_json(summary));
    outcome.details = revocation_summary_json(summary);
    answer_audited(call, "revoke_local_authorities", started, std::move(outcome));
  });
}

}  // namespace

void append_workspace_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"pick_and_open_workspace", CommandKind::kAsync, &pick_and_open_workspace});
  rows.push_back({"reopen_workspace", CommandKind::kAsync, &reopen_workspace});
  rows.push_back({"inspect_workspace", CommandKind::kAsync, &inspect_workspace});
  rows.push_back({"enable_workspace_full_access", CommandKind::kAsync, &enable_workspace_full_access});
  rows.push_back({"disable_workspace_full_access", CommandKind::kSync, &disable_workspace_full_access});
  rows.push_back({"close_workspace", CommandKind::kSync, &close_workspace});
  rows.push_back({"describe_workspace_path", CommandKind::kSync, &describe_workspace_path});
  rows.push_back({"revoke_local_authorities", CommandKind::kSync, &revoke_local_authorities});
}

}  // namespace zarim
