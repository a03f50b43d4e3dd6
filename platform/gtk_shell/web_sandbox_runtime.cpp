/*
 * Picks the folder WebKit is given as its runtime folder and judges, from the text of the path
 * alone, whether the sandbox can use it. The pick carries a phrase naming its source, and a
 * refusal appends the reason to that phrase, so both read as one sentence in a log. The
 * environment is not read here: callers pass in the variables' values.
 */
#include "platform/gtk_shell/web_sandbox_runtime.h"

#include <string_view>
#include <vector>

namespace zarim {

RuntimeFolder glib_runtime_folder(const std::optional<std::string>& runtime, const std::optional<std::string>& cache,
                                  const std::string& home) {
  if (runtime && !runtime->empty()) return {*runtime, "XDG_RUNTIME_DIR (" + *runtime + ")"};
  if (cache && !cache->empty()) return {*cache, "XDG_RUNTIME_DIR is not set, and XDG_CACHE_HOME (" + *cache + ")"};
  std::string path = home;
  // A home of "/" gives "/.cache", not "//.cache"; an empty home gives "/.cache" too.
  if (path.empty() || path.back() != '/') path += '/';
  path += ".cache";
  return {path, "XDG_RUNTIME_DIR is not set, and the home's .cache (" + path + ")"};
}

std::optional<std::string> web_sandbox_runtime_refusal(const RuntimeFolder& folder) {
  const std::string& path = folder.path;
  if (path.empty() || path.front() != '/') return folder.named + " is not an absolute path";
  // The sandbox makes the folder component by component, as written.
  std::vector<std::string_view> parts;
  std::string_view rest(path);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    // Doubled and trailing slashes leave empty parts; dropping them makes "//var//tmp/ann" compare
    // as var, tmp, ann.
    if (part.empty()) continue;
    if (part == "." || part == "..") return folder.named + " has a \".\" or \"..\" in it";
    parts.push_back(part);
  }
  // Whole components are compared, so "/var/tmpfiles" passes while "/var/tmp" itself is refused.
  if (parts.size() >= 2 && parts[0] == "var" && (parts[1] == "tmp" || parts[1] == "run")) {
    const std::string which(parts[1]);
    return folder.named + " lies in /var/" + which + ", which the web view's sandbox replaces with a link to its own /" +
           which;
  }
  return std::nullopt;
}

bool runtime_variable_usable(const std::optional<std::string>& runtime) {
  return runtime && !runtime->empty() && !web_sandbox_runtime_refusal({*runtime, "XDG_RUNTIME_DIR"});
}

}  // namespace zarim
