#pragma once
// Full access: the per-opening grant that lets permission mode "full" act in
// a workspace without asking again. Switched on only after a native
// confirmation the web interface cannot answer; lives in memory only.

#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

// The confirmation dialog: a warning standing alone (no parent window), the
// workspace name shown through render_dialog_field.
MessageDialogSpec full_access_dialog(std::string_view workspace_name);

// Shows the dialog and waits, however long the user takes. True only for the
// accept button; cancel, closing, no dialog facility and a lost answer are
// all false. Blocking worker only.
bool confirm_full_access_blocking(const AppHandle& app, std::string_view workspace_name);

// Removes the id under the set's mutex; nothing happens when it is absent.
void remove_full_access_grant(FullAccessGrants& grants, std::string_view workspace_id);

}  // namespace zarim
