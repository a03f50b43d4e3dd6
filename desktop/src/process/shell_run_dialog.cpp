/*
 * Builds the text of the native approval prompt from a validated plan, shows it, and turns the
 * answer into the Status that settles the operation's receipt. Control enters at
 * confirm_shell_run, which either approves the receipt at once or passes the result of
 * show_shell_run_dialog on to settle_operation_approval. The prompt prints the plan's own fields
 * next to both digests, so the plan must be final before it gets here.
 */
#include "desktop/src/process/shell_run_dialog.h"

#include <cstdio>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/security/dialog_field.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

std::string shell_dialog_cwd_literal(std::string_view canonical_cwd) {
  const std::string literal = json_dump(Json(std::string(canonical_cwd)));
  std::string out;
  out.reserve(literal.size());
  std::size_t pos = 0;
  while (pos < literal.size()) {
    const std::size_t begin = pos;
    const char32_t cp = utf8_next(literal, pos);
    // The first test also covers tab, line feed and carriage return, which
    // is_forbidden_shell_character lets through.
    if (cp < 0x20 || is_forbidden_shell_character(cp)) {
      // Sixteen bytes suffice: even eight hex digits give twelve characters plus the terminating
      // zero.
      char escaped[16];
      std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(cp));
      out += escaped;
    } else {
      // Copies the source bytes of the character just read, so visible text stays byte for byte as
      // it was.
      out.append(literal, begin, pos - begin);
    }
  }
  return out;
}

std::string shell_run_dialog_body(std::string_view workspace_name, std::string_view workspace_id,
                                  const ShellRunPlan& plan) {
  const std::string lines[] = {
      "An arbitrary shell command was requested outside an active Trusted mission grant. This exact action "
      "requires native confirmation. A separate, bounded native mission grant whose operation classes include "
      "shellCommand is the only supported no-dialog path.",
      "",
      "Workspace: " + render_dialog_field(workspace_name),
      "Workspace generation: " + render_dialog_field(workspace_id),
      "Shell: " + std::string(shell_kind_wire_name(plan.shell)),
      "System executable: " + render_dialog_field(path_text(plan.shell_path)),
      "Working directory (canonical JSON string): " + shell_dialog_cwd_literal(plan.canonical_cwd_text()),
      "Timeout: " + std::to_string(plan.timeout_ms) + " ms",
      "Output limit: " + std::to_string(plan.max_output_bytes) + " bytes per stream",
      "Exact command as a JSON string:",
      json_dump(Json(plan.command)),
      "Command SHA-256: " + plan.command_sha256,
      "Action SHA-256: " + plan.action_sha256,
      "",
      "WARNING: the selected shell interprets this exact command text and may create, modify, move, or delete "
      "files; start programs; install software; access credentials available to child processes; listen on "
      "ports; and make outbound network requests with your current OS user authority. It is not an OS sandbox. "
      "Stop, timeout, exact-workspace close, account logout, and app exit terminate the contained platform "
      "process tree.",
      "",
      "Run this exact shell action?",
  };
  std::string body;
  // Separators go between lines only, so the body ends without a newline.
  for (std::size_t i = 0; i < std::size(lines); ++i) {
    if (i > 0) body.push_back('\n');
    body += lines[i];
  }
  return body;
}

Status show_shell_run_dialog(const AppHandle& app, const WorkspaceSession& session, const ShellRunPlan& plan) {
  // With no dialog provider nobody can be asked, so this is an error and never counts as
  // acceptance.
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  MessageDialogSpec spec;
  spec.title = std::string(kShellRunDialogTitle);
  spec.body = shell_run_dialog_body(session.info.name, session.info.id, plan);
  spec.kind = MessageDialogKind::kWarning;
  spec.accept_label = std::string(kShellRunAcceptLabel);
  spec.cancel_label = "Cancel";
  // A failure to show the dialog returns here with its own error, separate from the denial below.
  ZARIM_ASSIGN_OR_RETURN(bool accepted, app.platform->dialogs->show_message(spec));
  if (accepted) return ok_status();
  // The denial repeats both digests so that a caller can tie it to the exact plan that was
  // refused.
  return api_error_with_details(
      "native_shell_approval_denied", "The arbitrary shell command was cancelled in the native approval dialog.",
      Json{{"shell", std::string(shell_kind_wire_name(plan.shell))},
           {"commandSha256", plan.command_sha256},
           {"actionSha256", plan.action_sha256},
           {"nativeApprovalRequired", true},
           {"executionBoundary", std::string(shell_execution_boundary(plan.permission_mode))}});
}

Status confirm_shell_run(const AppHandle& app, const ShellRunPlan& plan, const WorkspaceSession& session,
                         ReceiptStore& store, const NativeOperationToken& token, bool has_grant, bool is_full) {
  // Either flag alone is enough to skip the dialog.
  if (has_grant || is_full) return approve_operation_receipt(store, token);
  // The dialog runs as an argument, so its answer is in before the receipt is touched.
  return settle_operation_approval(store, token, show_shell_run_dialog(app, session, plan));
}

}  // namespace zarim
