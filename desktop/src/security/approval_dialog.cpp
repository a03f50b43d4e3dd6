/*
 * Puts a filesystem change before the user and turns the answer into a status, so a caller may go
 * on only when it is success; a refusal returns the identifying arguments as error details.
 */
#include "desktop/src/security/approval_dialog.h"

#include "platform/dialogs/dialog_provider.h"

namespace zarim {

Status confirm_filesystem_mutation(const AppHandle& app, std::string_view accept_label,
                                   std::string body, std::string_view action,
                                   std::string_view resource, std::string_view action_sha256) {
  // Without a dialog provider nobody can be asked, and that ends in an error, never in consent.
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  MessageDialogSpec spec;
  spec.title = std::string(kFilesystemApprovalTitle);
  spec.body = std::move(body);
  spec.kind = MessageDialogKind::kWarning;
  spec.accept_label = std::string(accept_label);
  spec.cancel_label = "Cancel";
  ZARIM_ASSIGN_OR_RETURN(bool accepted, app.platform->dialogs->show_message(spec));
  if (accepted) return ok_status();
  return api_error_with_details(
      "native_approval_denied", "The filesystem mutation was cancelled in the native approval dialog.",
      Json{{"action", std::string(action)},
           {"actionSha256", std::string(action_sha256)},
           {"resource", std::string(resource)}});
}

}  // namespace zarim
