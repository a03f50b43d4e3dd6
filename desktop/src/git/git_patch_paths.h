#pragma once
// Which files a patch of git's shows, told from its own file headers: the
// check that binds a command's listing of paths to the patch it then prints,
// whatever a writer of the repository changed between the two runs.

#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/result.h"

namespace zarim {

// The path of every file header of `patch` ("diff --git a/P b/P", either side
// quoted as git quotes unusual names, both naming one path since renames are
// off; "diff --cc P" and "diff --combined P"), in order. A patch cut short
// (`truncated`) ends inside its last line, which is left out. A header of
// another form, or whose two sides differ, gives "git_path_preflight_failed".
Result<std::vector<std::string>> git_patch_paths(std::string_view patch, bool truncated);

// "git_path_preflight_failed" unless every file `patch` shows is one of
// `listed`.
Status require_listed_patch_paths(std::string_view patch, bool truncated, const std::vector<std::string>& listed);

}  // namespace zarim
