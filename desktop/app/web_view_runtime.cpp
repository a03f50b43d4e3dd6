/*
 * Settles which runtime folder the web view's sandbox gets before it starts. A usable
 * XDG_RUNTIME_DIR is kept; otherwise a private folder takes its place in the environment, and
 * failing that GLib's own choice is tested. The result carries a note or a refusal for the caller,
 * and the release step uses the same result to undo the change.
 */
#include "desktop/app/web_view_runtime.h"

#include <stdlib.h>

#include <cstdlib>

#include "desktop/src/browser/runner_sandbox.h"
#include "desktop/src/state/setup.h"
#include "platform/fs/private_place.h"
#include "platform/fs/private_place_words.h"
#include "platform/gtk_shell/web_sandbox_runtime.h"

namespace zarim {

namespace {

// Keeps an unset variable (nullopt) apart from one set to an empty string, so that release can
// restore either exactly.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

WebViewRuntime prepare_web_view_runtime() {
  WebViewRuntime r;
  const auto runtime = variable("XDG_RUNTIME_DIR");
  if (runtime_variable_usable(runtime)) return r;
  // A folder of this start's own: nothing of another program's is in it
  // (a display server's socket there would draw the window elsewhere), and
  // it goes with the program.
  PrivatePlaceFinding finding;
  r.folder = private_folder_in_place(finding);
  if (r.folder && ::setenv("XDG_RUNTIME_DIR", r.folder->path().c_str(), 1) == 0) {
    // Recorded only once the variable has been replaced; nullopt here makes release unset it.
    r.inherited = runtime;
    const std::string given = runtime && !runtime->empty()
                                  ? "XDG_RUNTIME_DIR (" + *runtime + ") cannot serve the web view's sandbox"
                                  : "XDG_RUNTIME_DIR is not set";
    r.note = "zarim: " + given + ": the web view's runtime folder is " + r.folder->path() +
             ", removed when the program ends";
    return r;
  }
  // A folder may still be held here if setenv failed; dropping it makes release leave the
  // environment alone.
  r.folder.reset();
  // Without one, GLib's own choice stands where the sandbox can use it.
  const auto home = resolve_home_directory();
  const RuntimeFolder chosen =
      glib_runtime_folder(runtime, variable("XDG_CACHE_HOME"), home.ok() ? home->string() : std::string());
  const auto refusal = web_sandbox_runtime_refusal(chosen);
  if (!refusal) return r;
  const std::string place = private_place_path();
  // No fault in the finding means the folder was made and setenv was the step that failed.
  const std::string why = finding.fault == PrivatePlaceFault::kNone ? "XDG_RUNTIME_DIR could not be set"
                                                                    : describe_private_place_refusal(place, finding);
  r.refusal = "zarim-code: cannot start: the web view's sandbox needs a runtime folder of this user outside "
              "/var/tmp and /var/run, but " + *refusal + ", and no private folder could be made in its stead: " +
              why +
              ". Set XDG_RUNTIME_DIR to a folder of your own of mode 0700 outside /var/tmp and /var/run "
              "(mkdir -m 700 <folder>, then export XDG_RUNTIME_DIR=<folder>), or clear " + place +
              " as said, and start the program again; nothing was started";
  return r;
}

// A held folder is the sign that the environment was changed, so a second call, or one after a
// kept variable, does nothing.
void release_web_view_runtime(WebViewRuntime& runtime) {
  if (!runtime.folder) return;
  runtime.folder.reset();
  if (runtime.inherited) {
    ::setenv("XDG_RUNTIME_DIR", runtime.inherited->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

}  // namespace zarim
