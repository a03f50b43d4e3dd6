#pragma once
// The unified diff of the working tree against the index, or of the index
// against HEAD, for one named file or folder or for every changed path. Git
// never chooses paths on its own: the changed paths (under the named path,
// if any) are listed first and each is validated; one refused path refuses
// the whole diff, which covers exactly the listed paths. External drivers,
// text conversion and rename detection are off.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/src/git/git_invocation.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

struct GitDiffRequest {
  std::string workspace_id;
  std::optional<bool> staged;
  std::optional<std::string> path;
  std::optional<std::uint8_t> context_lines;  // above 20 means 20
  std::optional<std::uint64_t> max_bytes;     // clamped to 4096..8388608
};

struct GitDiffResult {
  std::string diff;
  bool staged = false;
  bool truncated = false;  // cut at maxBytes, or withheld for a secret
};

inline constexpr std::uint64_t kGitDiffDefaultBytes = 2097152;
inline constexpr std::uint64_t kGitDiffMinBytes = 4096;
inline constexpr std::uint64_t kGitDiffMaxBytes = 8388608;

Json git_diff_json(const GitDiffResult& result);

// Under the workspace's root lock: the repository check, the listing and the
// diff.
Result<GitDiffResult> run_git_diff(const WorkspaceSession& session, const GitDiffRequest& request,
                                   const GitRunner& runner);

}  // namespace zarim
