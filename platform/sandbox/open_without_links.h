#pragma once
// A path opened as a handle (O_PATH) by a walk that follows no link, neither
// a symbolic one nor one of /proc's: what it opens is what the path names as
// written, so a check made on the handle holds for the path. The walk makes
// no check of the path's form: a caller that needs a plain absolute path
// (launcher_options.h: is_plain_absolute_path) checks it first.

#include <cstdint>
#include <string>

#include "desktop/src/lib/unique_fd.h"

namespace zarim {

// `flags` is added to O_PATH | O_CLOEXEC (O_DIRECTORY, say). The handle, or
// none with errno set (ELOOP where a link stands on the way).
UniqueFd open_without_links(const std::string& path, std::uint64_t flags);

}  // namespace zarim
