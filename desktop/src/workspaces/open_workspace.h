#pragma once
// Opening a folder as a workspace: from the native folder picker, or from a
// path saved in an earlier session after the user's native consent. Each
// opening registers one new session, only if no revocation of local
// authorities happened since the command began. All functions here block; run
// them on blocking workers, but for the opening of the root itself
// (open_workspace_root, reopen_workspace_blocking), which only reads the
// folder and may wait in the kernel on a mount that never answers: on the
// runtime's readers (run_reading).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "desktop/src/api/call.h"
#include "desktop/src/git/git_facts.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/workspace_root.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

inline constexpr std::string_view kWorkspacePickerTitle = "Choose a project folder for zarim Code";

struct OpenedWorkspace {
  WorkspaceInfo info;
  std::uint64_t stopped_processes = 0;  // opening stops nothing
};

// The application data directory, through the same resolution as set-up.
//   "product_data_path_unavailable" "Unable to resolve protected zarim Code data path: <why>"
Result<std::filesystem::path> resolve_product_data_path();

// The picker's answer: an absolute path, or none when cancelled.
//   "workspace_selection_invalid", a lost picker answer.
Result<std::optional<std::string>> pick_workspace_path_blocking(const AppHandle& app);

// The saved path's own check, then open_workspace_root.
//   "invalid_workspace_path" "A valid absolute persisted workspace path is required."
Result<OpenedRoot> reopen_workspace_blocking(std::string_view path,
                                             const std::filesystem::path& app_data_dir);

// The consent dialog: an info dialog attached to the main window, the path
// shown through render_dialog_field.
MessageDialogSpec reopen_consent_dialog(const std::filesystem::path& canonical_root);

// Brings the main window forward (un-minimize, show, focus, keep above,
// critical attention; failures ignored), shows the consent dialog, then
// clears the attention request and the keep-above state. Yes only for
// "Открыть проект".
//   "native_dialog_failed" "receiving on a closed channel" when the answer is lost.
Result<bool> request_reopen_consent_blocking(const AppHandle& app,
                                             const std::filesystem::path& canonical_root);

// Git facts, description and registration under the generation read before
// the opening began.
Result<OpenedWorkspace> open_workspace_task(const AppState& state, const OpenedRoot& root,
                                            std::uint64_t generation, const GitRunner& git);

// The git runner of the application's commands: the system git through the
// application's launcher, with the masks of contained runs.
GitRunner application_git_runner(const AppHandle& app);

// The same for the runs of one open workspace: they end as soon as the
// workspace is closed or revoked.
GitRunner workspace_git_runner(const AppHandle& app, const WorkspaceSession& workspace);

// {"workspace"?, "stoppedProcesses"}: the "data" member of both replies.
Json open_workspace_reply_data(const std::optional<OpenedWorkspace>& opened);

}  // namespace zarim
