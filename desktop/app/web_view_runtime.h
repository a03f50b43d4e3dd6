#pragma once
// The runtime folder the web view's own sandbox is given: XDG_RUNTIME_DIR
// when that sandbox can use it (platform/gtk_shell/web_sandbox_runtime.h),
// else a private folder of this start in the user's private place, set as
// XDG_RUNTIME_DIR before GTK, GLib or WebKit read it (GLib keeps the first
// value it reads). Every confined run hides that folder with the place.

#include <memory>
#include <optional>
#include <string>

namespace zarim {

class PrivateFolder;

struct WebViewRuntime {
  // This start's folder, when one was made: held for the program's life and
  // removed, with what WebKit left in it, when let go.
  std::shared_ptr<PrivateFolder> folder;
  // With the folder: which one, and why, in one line for the log.
  std::optional<std::string> note;
  // Set when the program cannot start: why, and what to do, in one line.
  std::optional<std::string> refusal;
  // XDG_RUNTIME_DIR as the program found it, when it set its own folder.
  std::optional<std::string> inherited;
};

// Decides the runtime folder and sets XDG_RUNTIME_DIR when it gives one of
// its own. Called first, on the main thread, before any other thread exists.
WebViewRuntime prepare_web_view_runtime();

// Removes this start's folder, if it made one, and gives XDG_RUNTIME_DIR back
// the value it was started with, so that a program executed in its place (an
// update's restart) decides for itself rather than inherit a folder that is
// gone. Called once the web view's processes have ended.
void release_web_view_runtime(WebViewRuntime& runtime);

}  // namespace zarim
