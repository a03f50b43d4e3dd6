/*
 * Turns held directory descriptors back into a path that a run can start in, and refuses when
 * names and folders no longer agree. The kernel's path for each descriptor is walked again without
 * following links and must arrive at the same folder. The workspace is settled first, then the
 * working directory, and last that one lies within the other. The result carries an error number,
 * a refusal text or the path.
 */
#include "desktop/src/process/held_directory.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "desktop/src/lib/unique_fd.h"
#include "platform/fs/fs_calls.h"
#include "platform/sandbox/launcher_options.h"
#include "platform/sandbox/open_without_links.h"
#include "platform/sandbox/run_views.h"

namespace zarim {

namespace {

// Device and inode together identify a folder, whatever name it was reached by. A failed fstat
// counts as "not the same", and testing one side for being a directory is enough because equal
// identities mean one object.
bool same_folder(int a, int b) {
  struct stat sa {};
  struct stat sb {};
  return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Whether `path`, walked without following any link, leads to `fd`'s folder.
bool leads_to(const std::string& path, int fd) {
  const UniqueFd walked = open_without_links(path, O_DIRECTORY);
  return walked && same_folder(walked.get(), fd);
}

// The kernel's path of `fd` when that path leads back to `fd`'s folder;
// nullopt otherwise (errno 0), or with the error of reading it.
std::optional<std::string> path_leading_to(int fd, int& error) {
  error = 0;
  const DescriptorPath found = descriptor_path(fd);
  if (found.error != 0) {
    error = found.error;
    return std::nullopt;
  }
  // The path must be complete and plainly absolute before it is walked, hence the order of these
  // tests.
  if (!found.terminated || !is_plain_absolute_path(found.path) || !leads_to(found.path, fd)) return std::nullopt;
  return found.path;
}

}  // namespace

HeldDirectoryPath held_directory_path(const HeldDirectory& held, const std::string& checked_name) {
  HeldDirectoryPath out;
  const std::optional<std::string> root = path_leading_to(held.within, out.error);
  // The error is looked at before the empty result, because nullopt alone does not tell a failed
  // read from a folder that moved.
  if (out.error != 0) return out;
  if (!root) {
    out.refusal = "the workspace folder was moved or replaced after the run's working directory was checked; "
                  "nothing was started";
    return out;
  }
  const std::optional<std::string> folder = path_leading_to(held.folder, out.error);
  if (out.error != 0) return out;
  // Both tests are needed. If /w/a is renamed to /w/b, the kernel's path /w/b still leads back to
  // the held folder, but the checked name /w/a no longer does, and the run is refused.
  if (!folder || !leads_to(checked_name, held.folder)) {
    out.refusal = "the working directory " + checked_name +
                  " was moved, or a link or another folder now stands at its name, after it was checked (a run of "
                  "the workspace can change its names); nothing was started";
    return out;
  }
  // Both sides are paths just read from the kernel, so containment is judged on where the folders
  // are now and not on the name that was checked earlier.
  if (!at_or_beneath(*folder, *root)) {
    out.refusal = "the working directory " + *folder + " is no longer inside the workspace " + *root +
                  "; nothing was started";
    return out;
  }
  out.path = *folder;
  return out;
}

}  // namespace zarim
