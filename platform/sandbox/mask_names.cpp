/*
 * Turns a mask's name into a canonical path with an open handle, a skip, or an error. If a direct
 * open fails, the parent is resolved and opened, and the last component is inspected inside that
 * folder, so a link's owner is checked before the link is followed.
 */
#include "platform/sandbox/mask_names.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include "platform/sandbox/open_without_links.h"

namespace zarim {

namespace {

MaskName failure(std::string step, int error) {
  MaskName out;
  // Zero would read as no failure.
  out.error = error == 0 ? EPERM : error;
  out.step = std::move(step);
  return out;
}

MaskName nothing() {
  MaskName out;
  out.skip = true;
  return out;
}

}  // namespace

MaskName resolve_mask_name(const std::string& given, uid_t user) {
  MaskName out;
  // A path with no link on the way is its own canonical form: one open
  // instead of a lookup per component.
  out.handle = open_without_links(given, 0);
  if (out.handle) {
    out.path = given;
    return out;
  }
  // Canonical, or none (and `out` says why).
  const auto resolve = [&](const std::string& name, std::string& resolved) -> bool {
    std::unique_ptr<char, decltype(&::free)> found(::realpath(name.c_str(), nullptr), &::free);
    if (!found) {
      out = errno == ENOENT || errno == ENOTDIR ? nothing() : failure("resolving the mask " + given, errno);
      return false;
    }
    resolved = found.get();
    return true;
  };
  const std::size_t slash = given.rfind('/');
  const std::string last = slash == std::string::npos ? given : given.substr(slash + 1);
  // "/tmp/x" splits into "/tmp" and "x"; a name ending in "/", "." or ".." goes straight to the
  // full resolve below.
  if (slash != std::string::npos && !last.empty() && last != "." && last != "..") {
    std::string parent;
    if (!resolve(slash == 0 ? "/" : given.substr(0, slash), parent)) return out;
    UniqueFd folder(open_without_links(parent, O_DIRECTORY));
    if (!folder) {
      if (errno == ENOENT || errno == ENOTDIR) return nothing();
      return failure("opening the parent of the mask " + given, errno);
    }
    // With O_PATH and O_NOFOLLOW a link is opened itself, so fstat reports the link's owner, and
    // the handle returned is the very object inspected.
    UniqueFd entry(::openat(folder.get(), last.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) {
      if (errno == ENOENT) return nothing();
      return failure("opening the mask " + given, errno);
    }
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return failure("inspecting the mask " + given, errno);
    if (!S_ISLNK(st.st_mode)) {
      out.path = parent == "/" ? "/" + last : parent + "/" + last;
      out.handle = std::move(entry);
      return out;
    }
    if (st.st_uid != user && st.st_uid != 0) return nothing();
  }
  if (!resolve(given, out.path)) return out;
  // A link put on the way since realpath ran is refused here, not followed.
  out.handle = open_without_links(out.path, 0);
  if (!out.handle) return failure("opening the mask " + out.path, errno);
  return out;
}

bool own_place_masked(const std::string& path, uid_t user) {
  struct stat st {};
  // lstat does not follow a link, so one leading to the user's own folder gives false, as does a
  // missing path.
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user;
}

}  // namespace zarim
