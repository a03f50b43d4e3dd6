// write_workspace_file, apply_full_file_change and import_workspace_artifact:
// a whole file created or replaced by compare-and-swap under a receipt.

#include <chrono>
#include <memory>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/file_mutations/file_mutation_commands.h"
#include "desktop/src/file_mutations/file_write.h"
#include "desktop/src/file_mutations/mutation_frame.h"
#include "desktop/src/file_mutations/mutation_requests.h"
#include "desktop/src/fs_mutation/cas_write.h"
#include "desktop/src/fs_mutation/change_watch.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {
namespace {

constexpr std::string_view kWriteApprovalTitle = "zarim Code - native approval";

Status confirm_file_write(const AppHandle& app, std::string_view command, const FileWritePlan& plan,
                          std::string_view workspace_name) {
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  MessageDialogSpec spec;
  spec.title = std::string(kWriteApprovalTitle);
  spec.body = file_write_dialog_body(plan, workspace_name);
  spec.kind = MessageDialogKind::kWarning;
  spec.accept_label = "Allow exact change";
  spec.cancel_label = "Cancel";
  ZARIM_ASSIGN_OR_RETURN(bool accepted, app.platform->dialogs->show_message(spec));
  if (accepted) return ok_status();
  return api_error_with_details("native_approval_denied", "The file change was cancelled in the native approval dialog.",
                                Json{{"action", std::string(command)},
                                     {"path", plan.path},
                                     {"contentSha256", plan.content_sha256},
                                     {"actionSha256", plan.action_sha256},
                                     {"permissionMode", std::string(permission_mode_name(plan.mode))}});
}

MutationKind write_kind(std::string_view command, OperationClass operation_class) {
  return MutationKind{command,
                      operation_class,
                      MissionOperationClass::kWriteFile,
                      DialogRule::kAskOnly,
                      "The committed file receipt is missing its safe result.",
                      "The committed receipt result does not match a file write.",
                      "The committed receipt belongs to another file action."};
}

// Steps from the receipt on, shared by the three commands.
void execute_durable_file_write(Call& call, const WorkspaceSession& session, const WriteWorkspaceFileRequest& request,
                                std::shared_ptr<FileWritePlan> plan, MutationKind kind,
                                std::chrono::steady_clock::time_point started) {
  MutationExecution ex;
  ex.kind = kind;
  ex.started = started;
  ex.workspace_id = request.workspace_id;
  ex.resource = audit_resource(request.path);
  ex.private_name_target = plan->path;
  ex.operation_id = request.operation_id;
  ex.mode = plan->mode;
  ex.grant = request.mission_grant;
  ex.action_sha256 = plan->action_sha256;
  ex.facts = {{"pathHmac", "workspace-relative-path", plan->path},
              {"contentSha256", std::nullopt, plan->content_sha256},
              {"expectedSha256", std::nullopt, plan->expected_sha256.value_or("create-only")},
              {"createParentDirectories", std::nullopt, plan->create_parent_directories ? "true" : "false"}};

  ex.replay = [plan](const FileReceiptResult& stored) {
    const std::string sha256 = stored.result_sha256.value_or(plan->content_sha256);
    Json data = Json::object();
    data["path"] = plan->path;
    data["fileIdentity"] = "receipt:" + stored.destination_identity_hmac.value_or("");
    data["created"] = stored.created;
    data["bytesWritten"] = stored.bytes_written.value_or(0);
    if (stored.previous_sha256) data["previousSha256"] = *stored.previous_sha256;
    data["sha256"] = sha256;
    data["actionSha256"] = plan->action_sha256;
    data["permissionMode"] = mode_json(plan->mode);
    return std::make_pair(std::move(data), Json{{"replayed", true}, {"sha256", sha256}});
  };

  ex.confirm = [app = call.app, command = kind.command, plan, name = session.info.name] {
    return confirm_file_write(app, command, *plan, name);
  };

  const std::string_view action = operation_class_wire_name(kind.operation_class);
  ex.step = [session, plan, action](StepReport& report) -> Result<MutationOutcome> {
    CasWriteRequest cas;
    cas.path = plan->path;
    // The step runs once, after the dialog has shown the size: the content
    // moves into the write rather than being copied (imports reach 100 MiB).
    cas.content = std::move(plan->content);
    cas.content_sha256 = plan->content_sha256;
    cas.expected_sha256 = plan->expected_sha256;
    cas.read_bound = plan->byte_limit;
    cas.create_parent_directories = plan->create_parent_directories;
    cas.write_limit = plan->byte_limit;
    ChangeWatchingFsOps watch(system_fs_ops());
    Result<CasWriteOutcome> wrote = compare_and_swap_write(session, cas, watch);
    if (!wrote.ok()) {
      report.nothing_changed = !watch.may_have_changed();
      return wrote.take_error();
    }
    const CasWriteOutcome& written = *wrote;

    MutationOutcome outcome;
    outcome.data = Json::object();
    outcome.data["path"] = plan->path;
    outcome.data["fileIdentity"] = written.result_identity;
    outcome.data["created"] = written.created;
    outcome.data["bytesWritten"] = written.bytes_written;
    if (written.previous_sha256) outcome.data["previousSha256"] = *written.previous_sha256;
    outcome.data["sha256"] = written.new_sha256;
    outcome.data["actionSha256"] = plan->action_sha256;
    outcome.data["permissionMode"] = mode_json(plan->mode);
    outcome.audit_details =
        Json{{"created", written.created}, {"bytesWritten", written.bytes_written}, {"sha256", written.new_sha256}};
    FileReceiptResult& safe = outcome.safe_result;
    safe.action = std::string(action);
    safe.action_sha256 = plan->action_sha256;
    safe.expected_sha256 = written.previous_sha256;
    safe.previous_sha256 = written.previous_sha256;
    safe.result_sha256 = written.new_sha256;
    safe.bytes_written = written.bytes_written;
    safe.created = written.created;
    outcome.identities.push_back({ResultIdentity::kDestination, "file-result-identity", written.result_identity});
    return outcome;
  };
  execute_file_mutation(call, session, std::move(ex));
}

// Lookup, write access and the plan; failures here are not audited.
void write_flow(Call& call, const WriteWorkspaceFileRequest& request, std::string payload, bool is_import,
                MutationKind kind, std::chrono::steady_clock::time_point started) {
  Result<WorkspaceSession> session = require_open_workspace(*call.app.state.open_workspaces, request.workspace_id);
  if (!session.ok()) return call.resolver.reject(session.error());
  if (Status access = require_write_access(call.app.state, request.workspace_id, request.permission_mode);
      !access.ok()) {
    return call.resolver.reject(access.error());
  }
  if (is_import) {
    Result<std::string> decoded = decode_artifact_payload(payload);
    if (!decoded.ok()) return call.resolver.reject(decoded.error());
    payload = std::move(*decoded);
  }
  Result<FileWritePlan> plan =
      prepare_file_write(*session, request.path, std::move(payload), request.permission_mode, request.expected_sha256,
                         request.create_parent_directories, is_import ? artifact_import_limits() : text_write_limits());
  if (!plan.ok()) return call.resolver.reject(plan.error());
  execute_durable_file_write(call, *session, request, std::make_shared<FileWritePlan>(std::move(*plan)), kind,
                             started);
}

void write_workspace_file_flow(Call& call, std::string_view command) {
  auto request = decode_request<WriteWorkspaceFileRequest>(call, &decode_write_workspace_file_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  const OperationClass operation_class =
      command == "apply_full_file_change" ? OperationClass::kApplyFullFileChange : OperationClass::kWriteFile;
  std::string content = std::move(request->content);
  write_flow(call, *request, std::move(content), false, write_kind(command, operation_class), started);
}

void write_workspace_file(Call& call) { write_workspace_file_flow(call, "write_workspace_file"); }
void apply_full_file_change(Call& call) { write_workspace_file_flow(call, "apply_full_file_change"); }

void import_workspace_artifact(Call& call) {
  auto request = decode_request<WriteWorkspaceFileRequest>(call, &decode_import_workspace_artifact_request);
  if (!request) return;
  const auto started = std::chrono::steady_clock::now();
  std::string payload = std::move(request->content);
  write_flow(call, *request, std::move(payload), true,
             write_kind("import_workspace_artifact", OperationClass::kImportArtifact), started);
}

}  // namespace

void append_file_write_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"write_workspace_file", CommandKind::kAsync, &write_workspace_file});
  rows.push_back({"apply_full_file_change", CommandKind::kAsync, &apply_full_file_change});
  rows.push_back({"import_workspace_artifact", CommandKind::kAsync, &import_workspace_artifact});
}

}  // namespace zarim
