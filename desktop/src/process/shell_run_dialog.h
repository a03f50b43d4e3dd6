#pragma once
// The native approval dialog of an approved shell run: the exact text as a
// JSON string literal, its working directory, shell, limits and both digests,
// with the warning that the shell acts with the user's authority. The web
// interface cannot answer it.

#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/process/shell_run_plan.h"
#include "desktop/src/receipts/receipt_lifecycle.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::string_view kShellRunDialogTitle = "zarim Code - approve arbitrary shell command";
inline constexpr std::string_view kShellRunAcceptLabel = "Run exact shell command";

// The canonical working directory as the dialog shows it: a JSON string
// literal in which every forbidden command character (and every C0 control)
// is then written as \u{<lowercase hex>}.
std::string shell_dialog_cwd_literal(std::string_view canonical_cwd);

// The seventeen body lines joined by "\n". The command and the working
// directory are shown whole (validation bounds them); the workspace name and
// id and the shell path through render_dialog_field.
std::string shell_run_dialog_body(std::string_view workspace_name, std::string_view workspace_id,
                                  const ShellRunPlan& plan);

// Shows the warning dialog and waits. Accept: success. Cancel or close:
// native_shell_approval_denied {"shell","commandSha256","actionSha256",
// "nativeApprovalRequired","executionBoundary"}. Blocks: call it from a
// blocking worker only.
Status show_shell_run_dialog(const AppHandle& app, const WorkspaceSession& session, const ShellRunPlan& plan);

// The approval step of a start: under a mission grant or in mode full the
// receipt is approved without a dialog; otherwise the dialog decides and
// settle_operation_approval records its answer (a denial fails the receipt).
// Blocks: call it from a blocking worker only.
Status confirm_shell_run(const AppHandle& app, const ShellRunPlan& plan, const WorkspaceSession& session,
                         ReceiptStore& store, const NativeOperationToken& token, bool has_grant, bool is_full);

}  // namespace zarim
