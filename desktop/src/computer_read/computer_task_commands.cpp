// open_computer_task, pick_computer_location, list_computer_locations,
// close_computer_task and revoke_computer_location.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/computer_read/computer_task.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/workspaces/answer_after_release.h"
#include "desktop/src/workspaces/open_workspace.h"

namespace zarim {
namespace {

using Clock = std::chrono::steady_clock;

// One shape serves open, list and close, since each needs only the task id. The id is held as
// received; validate_computer_task_id checks it later, in the command body.
struct ComputerTaskRequest {
  std::string task_id;
};

// The access field starts at the narrower kRead, but a successful decode always sets it from the
// request; a missing access field is a decode failure and does not fall back to this default.
struct PickComputerLocationRequest {
  std::string task_id;
  ComputerLocationAccess access = ComputerLocationAccess::kRead;
};

struct RevokeComputerLocationRequest {
  std::string task_id;
  std::string location_id;
};

std::optional<ComputerTaskRequest> decode_task_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "ComputerTaskRequest", {"taskId"});
  ComputerTaskRequest r{d.required_string("taskId")};
  return finished(d, std::move(r), reason);
}

// Same fields as decode_task_request; only the record name given to the decoder differs.
std::optional<ComputerTaskRequest> decode_open_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "OpenComputerTaskRequest", {"taskId"});
  ComputerTaskRequest r{d.required_string("taskId")};
  return finished(d, std::move(r), reason);
}

std::optional<PickComputerLocationRequest> decode_pick_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "PickComputerLocationRequest", {"taskId", "access"});
  PickComputerLocationRequest r;
  r.task_id = d.required_string("taskId");
  std::string access = d.required_string("access");
  // finish() comes before the access text is interpreted, so a record that is itself malformed is
  // reported as such and not as an unknown variant.
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  // The match is exact and case-sensitive: "readwrite" or "Read" ends in the unknown variant
  // reason below.
  if (access == "read") {
    r.access = ComputerLocationAccess::kRead;
  } else if (access == "readWrite") {
    r.access = ComputerLocationAccess::kReadWrite;
  } else {
    reason = "unknown variant `" + access + "`, expected `read` or `readWrite`";
    return std::nullopt;
  }
  return r;
}

std::optional<RevokeComputerLocationRequest> decode_revoke_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "RevokeComputerLocationRequest", {"taskId", "locationId"});
  RevokeComputerLocationRequest r;
  r.task_id = d.required_string("taskId");
  r.location_id = d.required_string("locationId");
  return finished(d, std::move(r), reason);
}

// Tells a lost worker from an error the blocking body returned. The async commands reject the
// first directly and audit the second.
bool is_join_failure(const ApiError& error) { return error.code == "worker_join_failed"; }

std::size_t location_count(const Json& summary) { return summary["locations"].size(); }

void open_computer_task(Call& call) {
  auto request = decode_request<ComputerTaskRequest>(call, &decode_open_request);
  if (!request) return;
  const auto started = Clock::now();
  const AppState state = clone_app_state(call.app.state);
  // Read before the worker is started, so the blocking body gets the generation that was current
  // when the command arrived, even if the counter moves while the work waits. The acquire load
  // keeps later reads here from being ordered before it.
  const std::uint64_t generation = state.authority_generation->value.load(std::memory_order_acquire);
  auto task_id = validate_computer_task_id(request->task_id);
  // Rejecting directly leaves no audit entry. Auditing begins only once the blocking body has run
  // and returned its own result.
  if (!task_id.ok()) return call.resolver.reject(task_id.error());
  auto data_dir = resolve_product_data_path();
  if (!data_dir.ok()) return call.resolver.reject(data_dir.error());

  auto opened = call.app.runtime->run_blocking([state, dir = *data_dir, id = *task_id, generation] {
    return open_computer_task_blocking(state, dir, id, generation);
  });
  // This test has to come before the general failure branch, which would otherwise audit a lost
  // worker as if the task itself had failed.
  if (!opened.ok() && is_join_failure(opened.error())) return call.resolver.reject(opened.error());
  if (!opened.ok()) return answer_audited(call, "open_computer_task", started, Result<Json>(opened.error()));

  Json summary = list_computer_task_locations(*opened);
  AuditedOutcome outcome = Result<Json>(summary);
  // The audit entry is filed under the workspace of the scratch location, not under the task id.
  // The lookup relies on an opened task holding an entry under its own scratch_location_id.
  outcome.workspace_id = opened->locations.at(opened->scratch_location_id).workspace.info.id;
  outcome.details = Json{{"locations", location_count(summary)}};
  answer_audited(call, "open_computer_task", started, std::move(outcome));
}

void pick_computer_location(Call& call) {
  auto request = decode_request<PickComputerLocationRequest>(call, &decode_pick_request);
  if (!request) return;
  const auto started = Clock::now();
  const AppState state = clone_app_state(call.app.state);
  const std::uint64_t generation = state.authority_generation->value.load(std::memory_order_acquire);
  auto task_id = validate_computer_task_id(request->task_id);
  if (!task_id.ok()) return call.resolver.reject(task_id.error());
  // No picker for a task that is not open.
  auto open = lookup_open_computer_task(*state.computer_tasks, *task_id);
  // The lookup serves only as a gate: its result is not used again, and the worker receives just
  // the id. The task can therefore be closed between this check and the end of the folder
  // selection.
  if (!open.ok()) return call.resolver.reject(open.error());
  auto data_dir = resolve_product_data_path();
  if (!data_dir.ok()) return call.resolver.reject(data_dir.error());

  const ComputerLocationAccess access = request->access;
  // Everything is captured by value, so the worker uses its own app handle, state copy and path
  // and not this frame's locals.
  auto picked = call.app.runtime->run_blocking([app = call.app, state, dir = *data_dir, id = *task_id, access,
                                                generation] {
    return pick_computer_location_blocking(app, state, dir, id, access, generation);
  });
  if (!picked.ok() && is_join_failure(picked.error())) return call.resolver.reject(picked.error());
  if (!picked.ok()) return answer_audited(call, "pick_computer_location", started, Result<Json>(picked.error()));

  Json summary = list_computer_task_locations(*picked);
  AuditedOutcome outcome = Result<Json>(summary);
  // The details hold the access that was asked for. Picking an attached read folder again with
  // readWrite leaves the location at read, while this entry still says readWrite.
  outcome.details = Json{{"locations", location_count(summary)},
                         {"access", std::string(computer_location_access_name(access))}};
  answer_audited(call, "pick_computer_location", started, std::move(outcome));
}

// Answered inside the dispatch; an invalid task id is audited too.
void list_computer_locations(Call& call) {
  auto request = decode_request<ComputerTaskRequest>(call, &decode_task_request);
  if (!request) return;
  const auto started = Clock::now();
  // The macros return early on failure. Inside this lambda they end only the lambda, so an invalid
  // id or a task that is not open still reaches answer_audited below.
  auto summary = [&]() -> Result<Json> {
    ZARIM_ASSIGN_OR_RETURN(std::string task_id, validate_computer_task_id(request->task_id));
    ZARIM_ASSIGN_OR_RETURN(ComputerTask task, lookup_open_computer_task(*call.app.state.computer_tasks, task_id));
    return list_computer_task_locations(task);
  }();
  AuditedOutcome outcome = summary;
  // The location count exists only on success; summary must not be dereferenced when it holds an
  // error.
  if (summary.ok()) outcome.details = Json{{"locations", location_count(*summary)}};
  answer_audited(call, "list_computer_locations", started, std::move(outcome));
}

// Answered inside the dispatch; an invalid task id is audited too.
void close_computer_task(Call& call) {
  auto request = decode_request<ComputerTaskRequest>(call, &decode_task_request);
  if (!request) return;
  const auto started = Clock::now();
  // Declared outside the lambda because the audit details need the count as well as the reply. It
  // stays 0 when validation or the close fails.
  std::uint64_t stopped = 0;
  HeldRoots held;
  auto closed = [&]() -> Result<Json> {
    ZARIM_ASSIGN_OR_RETURN(std::string task_id, validate_computer_task_id(request->task_id));
    ZARIM_ASSIGN_OR_RETURN(stopped, close_open_computer_task(call.app.state, task_id, &held));
    // The workspaceId key carries the task id here, for example "task-0001", not the id of the
    // scratch workspace.
    return Json{{"workspaceId", task_id}, {"closed", true}, {"stoppedProcesses", stopped}};
  }();
  // The held roots are moved in with the closure that answers, so the reply is tied to their
  // release. The closure copies what it needs, because it must not depend on the locals of this
  // function. Failures take the same path, with whatever held contains.
  answer_after_release(call, std::move(held), [started, closed, stopped](Call& call) {
    AuditedOutcome outcome = closed;
    if (closed.ok()) outcome.details = Json{{"closed", true}, {"stoppedProcesses", stopped}};
    answer_audited(call, "close_computer_task", started, std::move(outcome));
  });
}

// Unlike list and close, an invalid task id is rejected here without an audit entry; errors from
// the detach itself are audited.
void revoke_computer_location(Call& call) {
  auto request = decode_request<RevokeComputerLocationRequest>(call, &decode_revoke_request);
  if (!request) return;
  const auto started = Clock::now();
  auto task_id = validate_computer_task_id(request->task_id);
  if (!task_id.ok()) return call.resolver.reject(task_id.error());
  // Trimming comes first, so " scratch " is recognised as the scratch location. The reply repeats
  // the trimmed form, and the owned string lets the closure below keep it.
  const std::string location_id(trim_unicode_white_space(request->location_id));

  HeldRoots held;
  auto detached = detach_computer_location(call.app.state, *task_id, location_id, &held);
  if (!detached.ok())
    return answer_audited(call, "revoke_computer_location", started, Result<Json>(detached.error()));
  answer_after_release(call, std::move(held), [started, task_id = *task_id, location_id, detached = *detached](Call& call) {
    // An id that matches no location is still a success: the reply then says revoked false with 0
    // stopped processes.
    AuditedOutcome outcome = Result<Json>(Json{{"taskId", task_id},
                                               {"locationId", location_id},
                                               {"revoked", detached.revoked},
                                               {"stoppedProcesses", detached.stopped_processes}});
    outcome.details = Json{{"revoked", detached.revoked}, {"stoppedProcesses", detached.stopped_processes}};
    answer_audited(call, "revoke_computer_location", started, std::move(outcome));
  });
}

}  // namespace

// The two commands that hand work to run_blocking are registered as kAsync; the other three do
// their work on the dispatch and are kSync. The kind has to change together with a body that moves
// between the two.
void append_computer_task_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"open_computer_task", CommandKind::kAsync, &open_computer_task});
  rows.push_back({"pick_computer_location", CommandKind::kAsync, &pick_computer_location});
  rows.push_back({"list_computer_locations", CommandKind::kSync, &list_computer_locations});
  rows.push_back({"close_computer_task", CommandKind::kSync, &close_computer_task});
  rows.push_back({"revoke_computer_location", CommandKind::kSync, &revoke_computer_location});
}

}  // namespace zarim
