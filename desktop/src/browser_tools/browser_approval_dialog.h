#pragma once
// The native dialog in which the user allows one exact browser mutation. The
// page cannot answer it; every line comes from the preview, whose values are
// sanitised text or checked identifiers.

#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "desktop/src/browser_tools/approval_preview.h"
#include "desktop/src/lib/result.h"

namespace zarim {

inline constexpr std::string_view kBrowserApprovalTitle = "zarim Code — действие в браузере";
inline constexpr std::string_view kBrowserApprovalAcceptLabel = "Разрешить действие";
inline constexpr std::string_view kBrowserApprovalCancelLabel = "Отмена";

// The ten lines joined by line feeds, no final line feed.
std::string browser_approval_dialog_body(const BrowserActionPreview& preview);

// Shows the dialog attached to the main window (alone when there is none) and
// waits: true for allow, false for cancel or close. A dialog that cannot be
// shown or whose answer is lost fails with the dialog provider's error.
// Blocks: a blocking worker only.
Result<bool> confirm_browser_action(const AppHandle& app, const BrowserActionPreview& preview);

}  // namespace zarim
