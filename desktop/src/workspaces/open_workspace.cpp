/*
 * Turns a folder, either picked in the native dialog or saved as a path, into a registered
 * workspace session. Both routes check the path text, open the root and finish in
 * open_workspace_task; a saved path also needs the user's consent, asked about the root after it
 * was opened. The caller reads the authority generation before any dialog and passes it to the
 * end, where registration refuses it if a revocation came in between. The git runners built here
 * take their sandbox and data directory from the application handle.
 */
#include "desktop/src/workspaces/open_workspace.h"

#include "desktop/src/git/git_facts.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/security/dialog_field.h"
#include "desktop/src/state/setup.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "platform/dialogs/main_window_control.h"

namespace zarim {

Result<std::filesystem::path> resolve_product_data_path() {
  auto dirs = resolve_setup_directories();
  if (!dirs.ok()) {
    return api_error_from_message("product_data_path_unavailable",
                                  "Unable to resolve protected zarim Code data path: " + dirs.error().message);
  }
  return dirs->app_data_dir;
}

GitRunner application_git_runner(const AppHandle& app) {
  std::optional<std::filesystem::path> data_dir;
  if (app.state.receipt_store) {
    // The directory is copied under the store's mutex, which is released at the end of this block,
    // before the runner is built. Without a store the runner simply gets no data directory.
    std::lock_guard lock(app.state.receipt_store->mutex);
    data_dir = app.state.receipt_store->app_data_dir;
  }
  return system_git_runner(
      contained_run_context(app.platform ? app.platform->sandbox_launcher : nullptr, data_dir,
                            app.state.private_folder),
      app.platform ? app.platform->git_executable : nullptr,
      app.platform ? app.platform->git_unreadable_configs : nullptr);
}

GitRunner workspace_git_runner(const AppHandle& app, const WorkspaceSession& workspace) {
  GitRunner runner = application_git_runner(app);
  runner.workspace_active = workspace.active;
  return runner;
}

Result<OpenedWorkspace> open_workspace_task(const AppState& state, const OpenedRoot& root,
                                            std::uint64_t generation, const GitRunner& git) {
  // Git runs before registration, so a revocation during these runs is still caught by the
  // generation check below.
  auto facts = resolve_git_repository_facts(root, git);
  WorkspaceSession session = describe_workspace_session(root, facts);
  ZARIM_ASSIGN_OR_RETURN(WorkspaceSession registered,
                         register_workspace_if_current(state, std::move(session), generation));
  return OpenedWorkspace{clone_workspace_info(registered.info), 0};
}

Result<std::optional<std::string>> pick_workspace_path_blocking(const AppHandle& app) {
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  FolderPickerSpec picker;
  picker.title = std::string(kWorkspacePickerTitle);
  ZARIM_ASSIGN_OR_RETURN(std::optional<std::string> chosen, app.platform->dialogs->pick_folder(picker));
  // A cancelled picker has no value and passes through as none. A value that is empty or relative,
  // such as "relative/path", is an error instead. Emptiness is tested first because front() needs
  // a character.
  if (chosen && (chosen->empty() || chosen->front() != '/')) {
    return new_api_error("workspace_selection_invalid",
                         "The native folder picker did not return a local filesystem path.");
  }
  return chosen;
}

Result<OpenedRoot> reopen_workspace_blocking(std::string_view path,
                                             const std::filesystem::path& app_data_dir) {
  // The trimmed view serves the checks only; the path goes on as received. For example, "  /a\n"
  // is checked as "/a", and a path of blanks alone becomes empty and is refused before front() is
  // reached.
  const std::string_view trimmed = trim_unicode_white_space(path);
  if (trimmed.empty() || trimmed.size() > kMaxWorkspacePathBytes || trimmed.front() != '/') {
    return new_api_error("invalid_workspace_path",
                         "A valid absolute persisted workspace path is required.");
  }
  return open_workspace_root(path, app_data_dir);
}

MessageDialogSpec reopen_consent_dialog(const std::filesystem::path& canonical_root) {
  MessageDialogSpec spec;
  spec.title = "Открытие проекта";
  // The saved path came from the page: rendered, so that a crafted folder
  // name cannot add lines to the question the user answers.
  spec.body = "Открыть сохранённый проект в zarim Code?\n\n" + render_dialog_field(path_text(canonical_root));
  spec.kind = MessageDialogKind::kInfo;
  spec.accept_label = "Открыть проект";
  spec.cancel_label = "Отмена";
  return spec;
}

namespace {

// Requests in order; a window that refuses one is no reason to stop.
void request_all(MainWindowControl& window, std::initializer_list<MainWindowRequest> requests) {
  for (MainWindowRequest r : requests) (void)window.request(r);
}

}  // namespace

Result<bool> request_reopen_consent_blocking(const AppHandle& app,
                                             const std::filesystem::path& canonical_root) {
  // Without a dialog there is no answer, which is an error and not a "no": the caller can tell a
  // lost question from a refusal.
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  MainWindowControl* window = app.platform->main_window.get();
  if (window != nullptr && window->main_window_exists()) {
    request_all(*window, {MainWindowRequest::kUnminimize, MainWindowRequest::kShow,
                          MainWindowRequest::kFocus, MainWindowRequest::kKeepAbove,
                          MainWindowRequest::kRequestCriticalAttention});
  }
  // The answer is kept rather than returned at once, so that the window is released from its
  // raised state after a refusal or a failed dialog too.
  Result<bool> answer = app.platform->dialogs->show_message(reopen_consent_dialog(canonical_root));
  // The window may have gone while the dialog was up.
  if (window != nullptr && window->main_window_exists()) {
    request_all(*window, {MainWindowRequest::kClearAttention, MainWindowRequest::kStopKeepingAbove});
  }
  return answer;
}

Json open_workspace_reply_data(const std::optional<OpenedWorkspace>& opened) {
  Json data = Json::object();
  if (opened) data["workspace"] = serialize_workspace_info(opened->info);
  // The typed zero gives both branches the same unsigned type. The count is sent even when nothing
  // was opened.
  data["stoppedProcesses"] = opened ? opened->stopped_processes : std::uint64_t{0};
  return data;
}

}  // namespace zarim
