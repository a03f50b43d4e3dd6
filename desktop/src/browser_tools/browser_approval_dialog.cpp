/*
 * Lays a browser action preview out as text and puts it to the user as a native warning dialog,
 * passing the dialog provider's answer back unchanged.
 */
#include "desktop/src/browser_tools/browser_approval_dialog.h"

#include "platform/dialogs/dialog_provider.h"

namespace zarim {

std::string browser_approval_dialog_body(const BrowserActionPreview& preview) {
  std::string body;
  body += "Действие: " + preview.tool_name + "\n";
  body += "Сайт: " + preview.origin + "\n";
  body += "Сессия: " + preview.session_id.value_or("новая") + "\n";
  body += "Снимок: " + preview.snapshot_id.value_or("—") + "\n";
  body += "Элемент: " + preview.node_id.value_or("—") + "\n";
  // Label and value have no caption and leave an empty line when absent, so the line count does
  // not depend on the tool.
  body += preview.node_label.value_or("") + "\n";
  body += preview.value_preview.value_or("") + "\n";
  body += "Action SHA-256: " + preview.action_sha256 + "\n";
  body += "\n";
  body += kBrowserExecutionBoundaryText;
  return body;
}

Result<bool> confirm_browser_action(const AppHandle& app, const BrowserActionPreview& preview) {
  // With nobody to ask this is an error, not false, which would read as the user's refusal.
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  MessageDialogSpec spec;
  spec.title = std::string(kBrowserApprovalTitle);
  spec.body = browser_approval_dialog_body(preview);
  spec.kind = MessageDialogKind::kWarning;
  spec.accept_label = std::string(kBrowserApprovalAcceptLabel);
  spec.cancel_label = std::string(kBrowserApprovalCancelLabel);
  return app.platform->dialogs->show_message(spec);
}

}  // namespace zarim
