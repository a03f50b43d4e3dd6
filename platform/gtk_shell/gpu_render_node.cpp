/*
 * Scans the folder's entries and stops at the first that passes the name, type and open checks; a
 * folder that cannot be opened counts as having no GPU.
 */
#include "platform/gtk_shell/gpu_render_node.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

bool gpu_render_node_available(const std::string& dri_dir) {
  UniqueFd dir_fd(::open(dri_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return false;
  // fdopendir takes the descriptor; the listing closes it.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dir_fd.get()), &::closedir);
  if (dir == nullptr) return false;
  const int fd = dir_fd.release();
  while (const dirent* entry = ::readdir(dir.get())) {
    if (!std::string_view(entry->d_name).starts_with("renderD")) continue;
    struct stat st {};
    // Without following links, a link named like a node is judged as a link and passed over; only
    // real character devices are then opened.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISCHR(st.st_mode)) continue;
    UniqueFd node(::openat(fd, entry->d_name, O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY));
    if (node) return true;
  }
  return false;
}

}  // namespace zarim
