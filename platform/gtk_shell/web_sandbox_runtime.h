#pragma once
// What the web view's own sandbox (WebKitGTK's bubblewrap, for its web
// process and its bus proxy) needs of the user's runtime folder. The sandbox
// makes the runtime folder in its new root first, and only then replaces
// /var/tmp and /var/run with links to its own /tmp and /run: a runtime folder
// at or beneath either leaves a real folder where the link must go, the bus
// proxy's sandbox fails to start, and WebKit ends the program on the spot
// (SIGTRAP). Without XDG_RUNTIME_DIR, GLib hands WebKit the cache folder
// ($XDG_CACHE_HOME, else $HOME/.cache) instead: a folder that persists and
// lies wherever the home does, under /var/tmp included.

#include <optional>
#include <string>

namespace zarim {

// The folder GLib gives WebKit as the runtime folder: `runtime`
// (XDG_RUNTIME_DIR) when set and not empty, else the cache folder: `cache`
// (XDG_CACHE_HOME) when set and not empty, else `home` joined with ".cache".
// The words say where it came from.
struct RuntimeFolder {
  std::string path;
  std::string named;  // "XDG_RUNTIME_DIR (…)", "XDG_CACHE_HOME (…)", "the home's .cache (…)"
};
RuntimeFolder glib_runtime_folder(const std::optional<std::string>& runtime, const std::optional<std::string>& cache,
                                  const std::string& home);

// Why `folder` cannot be the web view's runtime folder, in words for the
// program's log; nullopt when it can: an absolute path without "." or ".."
// components, neither /var/tmp nor /var/run nor beneath them.
std::optional<std::string> web_sandbox_runtime_refusal(const RuntimeFolder& folder);

// Whether XDG_RUNTIME_DIR (`runtime`, nullopt when not set) names such a
// folder itself: set, and not refused.
bool runtime_variable_usable(const std::optional<std::string>& runtime);

}  // namespace zarim
