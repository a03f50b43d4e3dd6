#pragma once
// Bounded, link-refusing reads of a package folder from the user's disk and
// of the store's own files. Special files are never read: entries are opened
// with O_NONBLOCK|O_NOFOLLOW and checked through the open handle first.
// File-system failures are skill_store_io without the system's text.

#include <cstddef>
#include <string>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/skills/package_records.h"

namespace zarim {

inline constexpr std::string_view kSkillStoreIo = "skill_store_io";
ApiError skill_store_io_error();

// Opens an absolute folder component by component from "/", never following
// a link; with `create`, missing components are made (mode 0777 before the
// umask). At most 64 components counting the root; no "..".
Result<UniqueFd> open_package_folder(std::string_view path, bool create);

// Every file of the folder by relative path ("/" separators), plugin.json
// included, within the walk's bounds (entries, depth, file count, bytes).
Result<PackageFiles> walk_package_folder(int directory);

// One regular single-link file of at most `bound` bytes, unchanged while it
// was read, as UTF-8 text.
Result<std::string> read_bounded_package_file(int directory, std::string_view name, std::size_t bound);

}  // namespace zarim
