/*
 * Has the kernel itself refuse links while it resolves the path, through openat2's resolve flags,
 * so no separate check can race the open.
 */
#include "platform/sandbox/open_without_links.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zarim {

UniqueFd open_without_links(const std::string& path, std::uint64_t flags) {
  struct open_how how {};
  how.flags = flags | O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return UniqueFd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
}

}  // namespace zarim
