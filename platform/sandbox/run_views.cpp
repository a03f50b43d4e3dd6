/*
 * Tells whether a path would show a run one of the machine's shared folders, and words the
 * refusals for such paths and for hidden ones. Paths are compared as text, so the lookup relies on
 * its caller for a canonical path. The refusal functions decide nothing about access: they take a
 * path and the folder or place already found to conflict with it, and only choose the wording that
 * fits.
 */
#include "platform/sandbox/run_views.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string_view>
#include <vector>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

bool at_or_beneath(std::string_view path, std::string_view parent) {
  // The root needs its own case: in /tmp the character after the prefix "/" is 't', so the test
  // below would say no.
  if (parent == "/") return true;
  // The slash test keeps whole names apart: /tmp/a is beneath /tmp, /tmpfiles is not.
  return path.starts_with(parent) && (path.size() == parent.size() || path[parent.size()] == '/');
}

std::optional<std::string> shared_folder_shown_by(const std::string& canonical_path) {
  for (const char* folder : kRunViewFolders) {
    // A machine may keep one of them behind a link (/var/run leads to /run):
    // what counts is the folder a run's view covers.
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(folder, nullptr), &::free);
    // A folder that cannot be resolved, a missing one for instance, still counts under its name as
    // written.
    const std::string path = resolved ? std::string(resolved.get()) : std::string(folder);
    // The folder must lie within the given path, not the reverse: / and /tmp both show /tmp, while
    // /tmp/ws does not.
    if (at_or_beneath(path, canonical_path)) return path;
  }
  return std::nullopt;
}

namespace {

// Starts with a comma because it is appended to a clause that already names the path and the
// folder.
constexpr const char* kSharedFolderWhy =
    ", which every confined run sees only as an empty folder of its own so that it cannot reach what other "
    "users and programs keep there; a run given it would see all of that, so no run starts here. Open a "
    "folder inside it as the workspace to run commands there";

}  // namespace

std::string shared_folder_refusal(const std::string& path, const std::string& folder) {
  std::string out = path == folder ? path + " is the machine's shared folder " + folder
                                   : path + " holds the machine's shared folder " + folder;
  return out + kSharedFolderWhy;
}

std::string shared_place_refusal(const std::string& path, const SharedPlace& place) {
  // An empty folder leaves only what is shown to name. Otherwise shown /tmp/x with folder /tmp
  // reads "/tmp/x of the machine's shared folder /tmp".
  const std::string what = place.folder.empty()           ? place.shown
                           : place.shown == place.folder ? "the machine's shared folder " + place.folder
                                                         : place.shown + " of the machine's shared folder " + place.folder;
  std::string out = path == place.place ? path + " is " + what + ", mounted again there"
                                        : path + " holds " + what + ", mounted again at " + place.place;
  return out + kSharedFolderWhy;
}

std::string own_folder_place_refusal(const std::string& path, const SharedPlace& place) {
  const std::string what = place.folder.empty() ? place.shown : "the machine's shared folder " + place.folder;
  return "the run's own folder " + path + " lies in " + place.place + ", where " + what +
         " is mounted again, which every confined run sees only as an empty folder of its own so that it cannot "
         "reach what other users and programs keep there; a run given it would see all of that, so no run starts "
         "while its own folder is made there";
}

namespace {

// The path is joined directly to `what`, so `what` has to end in a space.
std::string hidden_place_words(const std::string& what, const std::string& path, const std::string& hidden) {
  std::string out = what + path + ": ";
  out += path == hidden ? "it is " + hidden : "it lies in " + hidden;
  out += ", which every confined run sees only as an empty folder because it holds what no run may reach (the "
         "display's or the session's sockets, the program's own data); a run there would find nothing, so none "
         "starts. Open a folder elsewhere as the workspace to run commands there";
  return out;
}

}  // namespace

std::string hidden_place_refusal(const std::string& path, const std::string& hidden) {
  return hidden_place_words("not entering the working directory ", path, hidden);
}

std::string hidden_given_path_refusal(const std::string& path, const std::string& hidden) {
  return hidden_place_words("not giving the run ", path, hidden);
}

}  // namespace zarim
