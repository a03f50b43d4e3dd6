#pragma once
// The native approval dialog shared by the filesystem mutation commands.

#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "desktop/src/lib/result.h"

namespace zarim {

inline constexpr std::string_view kFilesystemApprovalTitle =
    "zarim Code - native filesystem approval";

// Shows the warning dialog (the title above, `body` as given, buttons
// `accept_label` and "Cancel", attached to the main window while it exists)
// and waits for the answer. Accept: success. Cancel or close:
// "native_approval_denied" with details {"action", "resource", "actionSha256"}
// echoing the arguments. A dialog whose answer is lost fails with the dialog
// provider's error.
//
// Blocks until the user answers: call it from a blocking worker only, never
// from a runtime task or the main thread.
Status confirm_filesystem_mutation(const AppHandle& app, std::string_view accept_label,
                                   std::string body, std::string_view action,
                                   std::string_view resource, std::string_view action_sha256);

}  // namespace zarim
