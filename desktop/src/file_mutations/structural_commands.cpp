// The inspect/execute pairs of the structural mutations: delete one file,
// delete one empty directory, create one directory, move one path.

#include <chrono>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/file_mutations/file_mutation_commands.h"
#include "desktop/src/file_mutations/mutation_frame.h"
#include "desktop/src/fs_mutation/change_watch.h"
#include "desktop/src/file_mutations/structural_plans.h"
#include "desktop/src/fs_mutation/directory_mutation.h"
#include "desktop/src/fs_mutation/isolated_delete.h"
#include "desktop/src/security/approval_dialog.h"

namespace zarim {
namespace {

using Clock = std::chrono::steady_clock;
using PlanReply = Result<std::pair<Json, Json>>;

// Replies built from a stored receipt have no raw identity, only its HMAC, so this marks the value
// with a prefix: "ab12" becomes "receipt:ab12". An absent HMAC gives the bare text "receipt:", so
// the identity member of the reply is still a string.
std::string receipt_identity(const std::optional<std::string>& hmac) { return "receipt:" + hmac.value_or(""); }

// Lookup and write access of an execute command; failures are not audited.
std::optional<WorkspaceSession> open_for_write(Call& call, const std::string& workspace_id, PermissionMode mode) {
  // The lookup comes first and the access check second, so an unknown workspace is answered with
  // the lookup's error whatever the mode. Both failures reject the call here, and a caller that
  // gets nullopt must return without answering again.
  Result<WorkspaceSession> session = require_open_workspace(*call.app.state.open_workspaces, workspace_id);
  if (!session.ok()) {
    call.resolver.reject(session.error());
    return std::nullopt;
  }
  // The mode checked here is the one the request asked for, because no plan exists yet at this
  // point.
  if (Status access = require_write_access(call.app.state, workspace_id, mode); !access.ok()) {
    call.resolver.reject(access.error());
    return std::nullopt;
  }
  return std::move(*session);
}

// What an execute command holds once its request is decoded: the session it
// may write, its plan, and the frame filled from both. A failure is answered
// here, unaudited, as the lookup and access checks are.
template <typename Plan>
struct PreparedExecution {
  // The commands hold references into this struct while they fill the frame, and their step
  // closures take a copy of the session, so those closures do not depend on how long the struct
  // lives.
  WorkspaceSession session;
  // The replay, confirm and step closures each keep a share of this one plan, so it outlives the
  // command function. It is const, so what the dialog showed is what the step carries out.
  std::shared_ptr<const Plan> plan;
  // Only the common part is filled by prepare_execution. The command itself must still set facts,
  // replay, confirm and step before handing the frame on.
  MutationExecution ex;
};

// Callers name the Plan type explicitly, while Request is deduced from the request argument. A
// plain function pointer is cheap to copy into the reading closure.
template <typename Plan, typename Request>
using Planner = Result<Plan> (*)(const WorkspaceSession&, const Request&);

// Runs the steps the four execute commands share: check access, plan on a reading thread, then
// copy request and plan into a new frame. An empty result means the call has already been
// rejected, so the command just returns. Nothing in this function changes the workspace.
template <typename Plan, typename Request>
std::optional<PreparedExecution<Plan>> prepare_execution(Call& call, const Request& request, const MutationKind& kind,
                                                         std::optional<std::string> resource,
                                                         Planner<Plan, Request> planner) {
  // Taken before the lookup and the planning, so the time the frame counts from includes both.
  const auto started = Clock::now();
  auto session = open_for_write(call, request.workspace_id, request.permission_mode);
  if (!session) return std::nullopt;
  // The plan only reads the folder, which may wait in the kernel on a mount
  // that never answers: neither the close nor the program's end waits for it.
  Result<Plan> planned = unless_closed_while_reading(
      call.app.runtime->run_reading([planner, session = *session, request] { return planner(session, request); }),
      session->active);
  // A closed session or a failed plan ends the command here, before a frame exists, so no
  // confirmation is asked and no step runs. The reading closure owns copies of the session and the
  // request, because it may still be running after this return.
  if (!planned.ok()) {
    call.resolver.reject(planned.error());
    return std::nullopt;
  }
  // The session can be moved out now because the reading closure took its own copy. From here on
  // use prepared.session, as the local optional holds only a moved-from value.
  PreparedExecution<Plan> prepared{std::move(*session), std::make_shared<const Plan>(std::move(*planned)), {}};
  MutationExecution& ex = prepared.ex;
  ex.kind = kind;
  ex.started = started;
  ex.workspace_id = request.workspace_id;
  ex.resource = std::move(resource);
  ex.operation_id = request.operation_id;
  // Mode and action hash are both taken from the plan, not from the request, so they agree with
  // the permissionMode and actionSha256 that the closures put in their replies from that same
  // plan.
  ex.mode = prepared.plan->mode;
  ex.grant = request.mission_grant;
  ex.action_sha256 = prepared.plan->action_sha256;
  return prepared;
}

// An isolated deletion that could not put the object back left the workspace
// changed: it waits under its private name.
bool left_isolated(const ApiError& error) {
  // True only for an error whose details are an object with "restored" equal to false. With
  // {"restored": true}, with no such member or with no details at all it is false. The object and
  // member tests must come before the indexing, which reads a const value.
  return error.details && error.details->is_object() && error.details->contains("restored") &&
         (*error.details)["restored"] == false;
}

// --- delete file ---

Json deletion_inspection(const FileDeletionPlan& plan) {
  // "regularFile" is a constant here, not a field of the plan. This reply is built only after
  // plan_file_deletion has succeeded.
  return Json{{"path", plan.path},
              {"expectedSha256", plan.expected_sha256},
              {"sourceIdentity", plan.source_identity},
              {"regularFile", true},
              {"actionSha256", plan.action_sha256},
              {"permissionMode", mode_json(plan.mode)}};
}

// Decodes and plans with the same functions as delete_workspace_file, so the actionSha256 it
// reports is computed the same way as the one the execute command puts in its frame. It sets up no
// confirmation and no step, and deletes nothing.
void inspect_delete_workspace_file(Call& call) {
  auto request = decode_request<DeleteWorkspaceFileRequest>(call, &decode_delete_workspace_file_request);
  if (!request) return;
  const auto started = Clock::now();
  inspect_file_mutation(call, "inspect_delete_workspace_file", started, request->workspace_id,
                        audit_resource(request->path), [request = *request](const WorkspaceSession& s) -> PlanReply {
                          // A planning error leaves the closure here as the result, so the JSON
                          // below is built only from a finished plan. The closure holds its own
                          // copy of the request rather than a reference to the local one.
                          ZARIM_ASSIGN_OR_RETURN(FileDeletionPlan plan, plan_file_deletion(s, request));
                          // The second half of the pair is a narrower record than the reply: it
                          // leaves out regularFile and permissionMode.
                          Json details{{"path", plan.path},
                                       {"expectedSha256", plan.expected_sha256},
                                       {"sourceIdentity", plan.source_identity},
                                       {"actionSha256", plan.action_sha256}};
                          return std::make_pair(deletion_inspection(plan), std::move(details));
                        });
}

// Decodes, plans, fills the frame and hands it to execute_file_mutation. The file is touched only
// inside ex.step; everything before that reads or describes. The other three execute commands
// follow the same pattern.
void delete_workspace_file(Call& call) {
  auto request = decode_request<DeleteWorkspaceFileRequest>(call, &decode_delete_workspace_file_request);
  if (!request) return;
  // The three texts are this command's own wording for receipt problems. Deletions and moves use
  // kAskAndTrusted, whereas creating a directory uses kAskOnly.
  static constexpr MutationKind kKind{"delete_workspace_file",
                                      OperationClass::kDeleteFile,
                                      MissionOperationClass::kDeleteFile,
                                      DialogRule::kAskAndTrusted,
                                      "The committed delete receipt is missing its safe result.",
                                      "The receipt result does not match file deletion.",
                                      "The receipt belongs to another file action."};
  auto prepared =
      prepare_execution<FileDeletionPlan>(call, *request, kKind, audit_resource(request->path), &plan_file_deletion);
  if (!prepared) return;
  // These are references into prepared, valid until this function returns. The closures below
  // capture plan and session by value, so they get a shared pointer and a session of their own.
  const auto& plan = prepared->plan;
  const WorkspaceSession& session = prepared->session;
  MutationExecution& ex = prepared->ex;
  // Both deletions set this, since they move the object to a private name before removing it.
  // Creation and move leave it at its default.
  ex.private_name_target = plan->path;
  // Each fact is a name, an optional label and a value. The path and the identity carry a label
  // and a name ending in "Hmac"; the content hash has no label and keeps its plain name. Files and
  // directories use different identity labels, so keep the label in step with the one pushed in
  // the outcome.
  ex.facts = {{"pathHmac", "workspace-relative-path", plan->path},
              {"sourceIdentityHmac", "file-source-identity", plan->source_identity},
              {"expectedSha256", std::nullopt, plan->expected_sha256}};
  // Answers from a stored receipt without deleting again. Path, action hash and mode come from the
  // current plan, while identity and content hash come from the receipt. If the receipt holds no
  // result hash, the plan's expected hash stands in.
  ex.replay = [plan](const FileReceiptResult& stored) {
    Json data{{"path", plan->path},
              {"deletedIdentity", receipt_identity(stored.source_identity_hmac)},
              {"deletedSha256", stored.result_sha256.value_or(plan->expected_sha256)},
              {"actionSha256", plan->action_sha256},
              {"permissionMode", mode_json(plan->mode)}};
    // The replayed mark goes in the second value and not in the data, so the data has the same
    // members as a first reply. Only deletedIdentity looks different, with its "receipt:" prefix.
    return std::make_pair(std::move(data), Json{{"replayed", true}});
  };
  // Captures copies of the app handle and the workspace info instead of the call, so the closure
  // holds no reference to this function's arguments.
  ex.confirm = [app = call.app, plan, info = session.info] {
    return confirm_filesystem_mutation(app, "Delete exact file", file_deletion_dialog_body(*plan, info),
                                       "delete_workspace_file", plan->path, plan->action_sha256);
  };
  ex.step = [session, plan](StepReport& report) -> Result<MutationOutcome> {
    // A new watch for each run of the step, so may_have_changed speaks of this deletion alone.
    ChangeWatchingFsOps watch(system_fs_ops());
    // The request carries the identity and hash found while planning, not just the path, so the
    // deletion is tied to the file that was confirmed and not to whatever now has its name.
    Status deleted = delete_workspace_file_isolated(
        session, DeleteFileRequest{plan->path, plan->source_identity, plan->expected_sha256}, watch);
    if (!deleted.ok()) {
      // Both flags must be set before take_error, because left_isolated reads the details of the
      // error that is handed over there.
      report.workspace_changed = left_isolated(deleted.error());
      // This is not the opposite of workspace_changed. If the watch saw a possible change but the
      // error does not say "restored": false, both flags are false and neither claim is made.
      report.nothing_changed = !watch.may_have_changed();
      return deleted.take_error();
    }
    MutationOutcome outcome;
    outcome.data = Json{{"path", plan->path},
                        {"deletedIdentity", plan->source_identity},
                        {"deletedSha256", plan->expected_sha256},
                        {"actionSha256", plan->action_sha256},
                        {"permissionMode", mode_json(plan->mode)}};
    outcome.audit_details = Json{{"path", plan->path},
                                 {"deletedSha256", plan->expected_sha256},
                                 {"actionSha256", plan->action_sha256},
                                 {"permissionMode", mode_json(plan->mode)}};
    FileReceiptResult& safe = outcome.safe_result;
    // The receipt's action word is "delete_file", not the command name "delete_workspace_file".
    safe.action = "delete_file";
    safe.action_sha256 = plan->action_sha256;
    // One hash fills all three fields, because the content removed is the content expected and a
    // deletion produces no new content. The replay above reads result_sha256 back as
    // deletedSha256.
    safe.expected_sha256 = safe.previous_sha256 = safe.result_sha256 = plan->expected_sha256;
    // The raw identity is handed over with its label, and the stored result offers it only as
    // source_identity_hmac. That is why a replay cannot repeat the original deletedIdentity.
    outcome.identities.push_back({ResultIdentity::kSource, "file-source-identity", plan->source_identity});
    return outcome;
  };
  // The frame is moved away here, so neither ex nor prepared->ex may be used afterwards. The
  // session is passed separately, and the step has its own copy.
  execute_file_mutation(call, session, std::move(ex));
}

// --- delete empty directory ---

void inspect_delete_empty_workspace_directory(Call& call) {
  auto request = decode_request<WorkspaceDirectoryRequest>(call, &decode_delete_workspace_directory_request);
  if (!request) return;
  const auto started = Clock::now();
  inspect_file_mutation(call, "inspect_delete_empty_workspace_directory", started, request->workspace_id,
                        audit_resource(request->path), [request = *request](const WorkspaceSession& s) -> PlanReply {
                          ZARIM_ASSIGN_OR_RETURN(EmptyDirectoryDeletionPlan plan,
                                                 plan_empty_directory_deletion(s, request));
                          // "empty" and "recursive" are constants that state what this command
                          // does. They are reached only when plan_empty_directory_deletion has
                          // accepted the folder.
                          Json data{{"path", plan.path},
                                    {"sourceIdentity", plan.source_identity},
                                    {"empty", true},
                                    {"recursive", false},
                                    {"actionSha256", plan.action_sha256},
                                    {"permissionMode", mode_json(plan.mode)}};
                          Json details{{"path", plan.path},
                                       {"sourceIdentity", plan.source_identity},
                                       {"empty", true},
                                       {"recursive", false},
                                       {"actionSha256", plan.action_sha256}};
                          return std::make_pair(std::move(data), std::move(details));
                        });
}

// The directory counterpart of delete_workspace_file. A folder has no content hash, so path and
// source identity alone tie the confirmed plan to the object removed.
void delete_empty_workspace_directory(Call& call) {
  auto request = decode_request<WorkspaceDirectoryRequest>(call, &decode_delete_workspace_directory_request);
  if (!request) return;
  static constexpr MutationKind kKind{"delete_empty_workspace_directory",
                                      OperationClass::kDeleteEmptyDirectory,
                                      MissionOperationClass::kDeleteEmptyDirectory,
                                      DialogRule::kAskAndTrusted,
                                      "The committed directory-delete receipt is missing its safe result.",
                                      "The receipt result does not match directory deletion.",
                                      "The receipt belongs to another file action."};
  auto prepared = prepare_execution<EmptyDirectoryDeletionPlan>(call, *request, kKind, audit_resource(request->path),
                                                                &plan_empty_directory_deletion);
  if (!prepared) return;
  const auto& plan = prepared->plan;
  const WorkspaceSession& session = prepared->session;
  MutationExecution& ex = prepared->ex;
  ex.private_name_target = plan->path;
  // The label is "directory-source-identity", where a file uses "file-source-identity". The
  // outcome below must use the same one.
  ex.facts = {{"pathHmac", "workspace-relative-path", plan->path},
              {"sourceIdentityHmac", "directory-source-identity", plan->source_identity}};
  // Only the identity comes from the receipt; the other members come from the plan. There is no
  // hash to restore for a folder.
  ex.replay = [plan](const FileReceiptResult& stored) {
    Json data{{"path", plan->path},
              {"deletedIdentity", receipt_identity(stored.source_identity_hmac)},
              {"actionSha256", plan->action_sha256},
              {"permissionMode", mode_json(plan->mode)}};
    return std::make_pair(std::move(data), Json{{"replayed", true}});
  };
  ex.confirm = [app = call.app, plan, info = session.info] {
    return confirm_filesystem_mutation(app, "Delete exact empty directory",
                                       empty_directory_deletion_dialog_body(*plan, info),
                                       "delete_empty_workspace_directory", plan->path, plan->action_sha256);
  };
  ex.step = [session, plan](StepReport& report) -> Result<MutationOutcome> {
    ChangeWatchingFsOps watch(system_fs_ops());
    // Passes the planned identity with the path, so a different folder that has since taken the
    // name is not the object the request describes.
    Status deleted =
        delete_empty_directory_isolated(session, DeleteDirectoryRequest{plan->path, plan->source_identity}, watch);
    if (!deleted.ok()) {
      // The folder is isolated under a private name as a file is, so the same "restored" detail
      // tells whether it was put back.
      report.workspace_changed = left_isolated(deleted.error());
      // Where the file system takes no rename flags, the deletion of a folder is refused before
      // any change. The driver test expects the receipt of that case to be "failed", not
      // "ambiguous".
      report.nothing_changed = !watch.may_have_changed();
      return deleted.take_error();
    }
    MutationOutcome outcome;
    outcome.data = Json{{"path", plan->path},
                        {"deletedIdentity", plan->source_identity},
                        {"actionSha256", plan->action_sha256},
                        {"permissionMode", mode_json(plan->mode)}};
    // The details equal the reply here, deletedIdentity included, whereas the file deletion leaves
    // the identity out of its details.
    outcome.audit_details = outcome.data;
    // The hash fields of the safe result stay unset, as a folder has no content to hash.
    outcome.safe_result.action = "delete_empty_directory";
    outcome.safe_result.action_sha256 = plan->action_sha256;
    outcome.identities.push_back({ResultIdentity::kSource, "directory-source-identity", plan->source_identity});
    return outcome;
  };
  execute_file_mutation(call, session, std::move(ex));
}

// --- create directory ---

void inspect_create_workspace_directory(Call& call) {
  auto request = decode_request<WorkspaceDirectoryRequest>(call, &decode_create_workspace_directory_request);
  if (!request) return;
  const auto started = Clock::now();
  inspect_file_mutation(call, "inspect_create_workspace_directory", started, request->workspace_id,
                        audit_resource(request->path), [request = *request](const WorkspaceSession& s) -> PlanReply {
                          ZARIM_ASSIGN_OR_RETURN(DirectoryCreationPlan plan, plan_directory_creation(s, request));
                          Json data{{"path", plan.path},
                                    {"parentIdentity", plan.parent_identity},
                                    {"destinationAbsent", true},
                                    {"actionSha256", plan.action_sha256},
                                    {"permissionMode", mode_json(plan.mode)}};
                          // The parent identity appears in the reply but is left out of these
                          // details, as is the mode.
                          Json details{{"path", plan.path},
                                       {"destinationAbsent", true},
                                       {"actionSha256", plan.action_sha256}};
                          return std::make_pair(std::move(data), std::move(details));
                        });
}

// Unlike the deletions, this command starts from a name that must be free, so its plan pins the
// parent folder instead of the target. The identity of the new folder is known only once the step
// has run.
void create_workspace_directory(Call& call) {
  auto request = decode_request<WorkspaceDirectoryRequest>(call, &decode_create_workspace_directory_request);
  if (!request) return;
  // With kAskOnly a "trusted" request needs no dialog: the driver test creates folders in that
  // mode without scripting an answer.
  static constexpr MutationKind kKind{"create_workspace_directory",
                                      OperationClass::kCreateDirectory,
                                      MissionOperationClass::kCreateDirectory,
                                      DialogRule::kAskOnly,
                                      "The committed directory receipt is missing its safe result.",
                                      "The receipt result does not match directory creation.",
                                      "The receipt belongs to another file action."};
  auto prepared = prepare_execution<DirectoryCreationPlan>(call, *request, kKind, audit_resource(request->path),
                                                           &plan_directory_creation);
  if (!prepared) return;
  const auto& plan = prepared->plan;
  const WorkspaceSession& session = prepared->session;
  MutationExecution& ex = prepared->ex;
  // The folder does not exist yet, so the parent's identity is the one recorded. It fixes which
  // folder the new name goes into, even if the path later leads elsewhere.
  ex.facts = {{"pathHmac", "workspace-relative-path", plan->path},
              {"parentIdentityHmac", "directory-parent-identity", plan->parent_identity}};
  // Reads the destination identity and not the source one, matching the kDestination entry that
  // the step pushes.
  ex.replay = [plan](const FileReceiptResult& stored) {
    Json data{{"path", plan->path},
              {"directoryIdentity", receipt_identity(stored.destination_identity_hmac)},
              {"actionSha256", plan->action_sha256},
              {"permissionMode", mode_json(plan->mode)}};
    return std::make_pair(std::move(data), Json{{"replayed", true}});
  };
  ex.confirm = [app = call.app, plan, info = session.info] {
    return confirm_filesystem_mutation(app, "Create exact directory", directory_creation_dialog_body(*plan, info),
                                       "create_workspace_directory", plan->path, plan->action_sha256);
  };
  ex.step = [session, plan](StepReport& report) -> Result<MutationOutcome> {
    // Set through the pointer passed below, so it can tell that the folder was made even when the
    // call as a whole fails and returns no identity.
    bool made = false;
    ChangeWatchingFsOps watch(system_fs_ops());
    Result<FileIdentity> created = create_workspace_directory_exact(
        session, CreateDirectoryRequest{plan->path, plan->parent_identity}, watch, &made);
    if (!created.ok()) {
      // Creation isolates nothing, so there is no "restored" detail to look at; the made flag
      // answers the question instead.
      report.workspace_changed = made;
      report.nothing_changed = !watch.may_have_changed();
      return created.take_error();
    }
    MutationOutcome outcome;
    // directoryIdentity comes from the finished creation, as the plan holds only the parent's
    // identity.
    outcome.data = Json{{"path", plan->path},
                        {"directoryIdentity", *created},
                        {"actionSha256", plan->action_sha256},
                        {"permissionMode", mode_json(plan->mode)}};
    outcome.audit_details = outcome.data;
    outcome.safe_result.action = "create_directory";
    outcome.safe_result.action_sha256 = plan->action_sha256;
    outcome.safe_result.created = true;
    outcome.identities.push_back({ResultIdentity::kDestination, "directory-result-identity", *created});
    return outcome;
  };
  execute_file_mutation(call, session, std::move(ex));
}

// --- move path ---

std::string move_resource(const MoveWorkspacePathRequest& request) {
  // Joins both ends into one text for the resource, so moving a.txt to b.txt is recorded as "a.txt
  // -> b.txt".
  return request.source_path + " -> " + request.destination_path;
}

void inspect_move_workspace_path(Call& call) {
  auto request = decode_request<MoveWorkspacePathRequest>(call, &decode_move_workspace_path_request);
  if (!request) return;
  const auto started = Clock::now();
  inspect_file_mutation(call, "inspect_move_workspace_path", started, request->workspace_id,
                        audit_resource(move_resource(*request)),
                        [request = *request](const WorkspaceSession& s) -> PlanReply {
                          ZARIM_ASSIGN_OR_RETURN(MovePlan plan, plan_workspace_move(s, request));
                          const std::string kind(move_path_kind_name(plan.kind));
                          Json data{{"sourcePath", plan.source_path},
                                    {"destinationPath", plan.destination_path},
                                    {"kind", kind}};
                          // The member is left out when no hash was given, not sent as null. It is
                          // added at this point so that it follows "kind".
                          if (plan.expected_sha256) data["expectedSha256"] = *plan.expected_sha256;
                          data["sourceIdentity"] = plan.source_identity;
                          data["destinationParentIdentity"] = plan.destination_parent_identity;
                          data["destinationAbsent"] = true;
                          // Constant: a move needs a free destination and never replaces what is
                          // there.
                          data["overwrite"] = false;
                          data["actionSha256"] = plan.action_sha256;
                          data["permissionMode"] = mode_json(plan.mode);
                          Json details{{"sourcePath", plan.source_path},
                                       {"destinationPath", plan.destination_path},
                                       {"kind", kind},
                                       {"sourceIdentity", plan.source_identity},
                                       {"destinationParentIdentity", plan.destination_parent_identity},
                                       {"destinationAbsent", true},
                                       {"overwrite", false},
                                       {"actionSha256", plan.action_sha256}};
                          return std::make_pair(std::move(data), std::move(details));
                        });
}

// Builds the reply for both a first run and a replay, so the two have the same shape. The caller
// passes the identity: the plan's own after a move, or the "receipt:" form on a replay.
// movedSha256 is left out when there is no hash.
Json move_data(const MovePlan& plan, const std::optional<std::string>& moved_sha256, const std::string& identity) {
  Json data{{"sourcePath", plan.source_path},
            {"destinationPath", plan.destination_path},
            {"kind", std::string(move_path_kind_name(plan.kind))}};
  if (moved_sha256) data["movedSha256"] = *moved_sha256;
  data["movedIdentity"] = identity;
  data["actionSha256"] = plan.action_sha256;
  data["permissionMode"] = mode_json(plan.mode);
  return data;
}

// Moves one file or folder. The plan pins two objects, the source and the destination's parent,
// because a change to either would make the confirmed move a different one.
void move_workspace_path(Call& call) {
  auto request = decode_request<MoveWorkspacePathRequest>(call, &decode_move_workspace_path_request);
  if (!request) return;
  static constexpr MutationKind kKind{"move_workspace_path",
                                      OperationClass::kMovePath,
                                      MissionOperationClass::kMovePath,
                                      DialogRule::kAskAndTrusted,
                                      "The committed move receipt is missing its safe result.",
                                      "The receipt result does not match a workspace move.",
                                      "The receipt belongs to another file action."};
  auto prepared =
      prepare_execution<MovePlan>(call, *request, kKind, audit_resource(move_resource(*request)), &plan_workspace_move);
  if (!prepared) return;
  const auto& plan = prepared->plan;
  const WorkspaceSession& session = prepared->session;
  MutationExecution& ex = prepared->ex;
  // The two paths have separate labels, as have the two identities, so source and destination are
  // kept apart even when their values are equal. The kind is recorded in plain text.
  ex.facts = {{"sourcePathHmac", "workspace-relative-source-path", plan->source_path},
              {"destinationPathHmac", "workspace-relative-destination-path", plan->destination_path},
              {"sourceIdentityHmac", "move-source-identity", plan->source_identity},
              {"destinationParentIdentityHmac", "move-destination-parent-identity",
               plan->destination_parent_identity},
              {"kind", std::nullopt, std::string(move_path_kind_name(plan->kind))}};
  // Added only when the request gave a hash, so the list has five or six facts. A request with the
  // hash and one without it therefore differ in their facts.
  if (plan->expected_sha256) ex.facts.push_back({"expectedSha256", std::nullopt, *plan->expected_sha256});
  ex.replay = [plan](const FileReceiptResult& stored) {
    return std::make_pair(move_data(*plan, stored.result_sha256, receipt_identity(stored.destination_identity_hmac)),
                          Json{{"replayed", true}});
  };
  // The resource text is built from the plan's paths, so the dialog and the step refer to the same
  // two paths.
  ex.confirm = [app = call.app, plan, info = session.info] {
    return confirm_filesystem_mutation(app, "Move exact workspace path", move_dialog_body(*plan, info),
                                       "move_workspace_path", plan->source_path + " -> " + plan->destination_path,
                                       plan->action_sha256);
  };
  ex.step = [session, plan](StepReport& report) -> Result<MutationOutcome> {
    // The planned identities and the optional hash go along with the paths, so the move can check
    // the objects themselves. The last member translates the request's kind into the one the file
    // layer uses.
    MoveRequest move{plan->source_path,
                     plan->destination_path,
                     plan->source_identity,
                     plan->destination_parent_identity,
                     plan->expected_sha256,
                     plan->kind == MovePathKind::kFile ? MoveKind::kFile : MoveKind::kDirectory};
    ChangeWatchingFsOps watch(system_fs_ops());
    // Two levels: the outer result says whether the move succeeded, the inner optional whether
    // there is a content hash. A successful move can therefore still have no hash.
    Result<std::optional<std::string>> moved = move_pinned_object(session, move, watch);
    if (!moved.ok()) {
      // A folder move on a file system without rename flags is refused before any change. The
      // driver test then finds both folders as they were and a receipt in state "failed".
      report.nothing_changed = !watch.may_have_changed();
      return moved.take_error();
    }
    const std::optional<std::string>& moved_sha256 = *moved;
    MutationOutcome outcome;
    outcome.data = move_data(*plan, moved_sha256, plan->source_identity);
    // The details always have movedSha256, as null when there is no hash, while the reply drops
    // the member. Both branches are made Json so that the conditional has one type.
    outcome.audit_details = Json{{"sourcePath", plan->source_path},
                                 {"destinationPath", plan->destination_path},
                                 {"kind", std::string(move_path_kind_name(plan->kind))},
                                 {"movedSha256", moved_sha256 ? Json(*moved_sha256) : Json(nullptr)},
                                 {"movedIdentity", plan->source_identity},
                                 {"actionSha256", plan->action_sha256},
                                 {"permissionMode", mode_json(plan->mode)}};
    FileReceiptResult& safe = outcome.safe_result;
    safe.action = "move_path";
    safe.action_sha256 = plan->action_sha256;
    // A move leaves the content alone, so one hash serves as expected, previous and result.
    // Without a hash all three stay empty, and a replay then leaves out movedSha256 too.
    safe.expected_sha256 = safe.previous_sha256 = safe.result_sha256 = moved_sha256;
    // The same identity is recorded for both ends, because the object keeps it across the move;
    // the driver test checks that movedIdentity equals the one inspected before. The labels
    // differ, and a replay reads the destination entry.
    outcome.identities.push_back({ResultIdentity::kSource, "move-source-identity", plan->source_identity});
    outcome.identities.push_back({ResultIdentity::kDestination, "move-destination-identity", plan->source_identity});
    return outcome;
  };
  execute_file_mutation(call, session, std::move(ex));
}

}  // namespace

// Appends to the caller's table and keeps the rows already there. Each execute name must match the
// name in that command's MutationKind and in its confirmation call, so rename them together. All
// rows are kAsync, as each command reads or changes the file system.
void append_structural_mutation_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"inspect_delete_workspace_file", CommandKind::kAsync, &inspect_delete_workspace_file});
  rows.push_back({"delete_workspace_file", CommandKind::kAsync, &delete_workspace_file});
  rows.push_back({"inspect_delete_empty_workspace_directory", CommandKind::kAsync,
                  &inspect_delete_empty_workspace_directory});
  rows.push_back({"delete_empty_workspace_directory", CommandKind::kAsync, &delete_empty_workspace_directory});
  rows.push_back({"inspect_create_workspace_directory", CommandKind::kAsync, &inspect_create_workspace_directory});
  rows.push_back({"create_workspace_directory", CommandKind::kAsync, &create_workspace_directory});
  rows.push_back({"inspect_move_workspace_path", CommandKind::kAsync, &inspect_move_workspace_path});
  rows.push_back({"move_workspace_path", CommandKind::kAsync, &move_workspace_path});
}

}  // namespace zarim
