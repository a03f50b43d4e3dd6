#include "platform/sandbox/run_views.h"

#include <stdlib.h>

#include <memory>
#include <string_view>

namespace zarim {

bool at_or_beneath(std::string_view path, std::string_view parent) {
  if (parent == "/") return true;
  return path.starts_with(parent) && (path.size() == parent.size() || path[parent.size()] == '/');
}

std::optional<std::string> shared_folder_shown_by(const std::string& canonical_path) {
  for (const char* folder : kRunViewFolders) {
    // A machine may keep one of them behind a link (/var/run leads to /run):
    // what counts is the folder a run's view covers.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(folder, nullptr), &::free);
    const std::string path = resolved ? std::string(resolved.get()) : std::string(folder);
    if (at_or_beneath(path, canonical_path)) return path;
  }
  return std::nullopt;
}

std::string shared_folder_refusal(const std::string& path, const std::string& folder) {
  std::string out = path == folder ? path + " is the machine's shared folder " + folder
                                   : path + " holds the machine's shared folder " + folder;
  out += ", which every confined run sees only as an empty folder of its own so that it cannot reach what other "
         "users and programs keep there; a run given it would see all of that, so no run starts here. Open a "
         "folder inside it as the workspace to run commands there";
  return out;
}

}  // namespace zarim
