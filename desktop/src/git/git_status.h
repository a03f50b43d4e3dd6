#pragma once
// The repository state of an open workspace: branch, head, upstream with
// ahead and behind counts, and one entry per changed path, from one run of
// `git status --porcelain=v1 -z --branch`. Entries whose paths the workspace
// path rules or the secret-protection policy refuse are only counted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/git/git_invocation.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

struct GitStatusEntry {
  std::string index_status;     // X, one character
  std::string worktree_status;  // Y, one character
  std::string path;             // as git printed it
  std::optional<std::string> original_path;
};

struct GitStatus {
  std::optional<std::string> branch;
  std::optional<std::string> head;
  std::optional<std::string> upstream;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;
  bool clean = true;
  std::vector<GitStatusEntry> entries;
  std::uint64_t sensitive_paths_omitted = 0;
};

// Never fails: malformed records are skipped or counted as omitted. When the
// output was cut at its cap (`truncated`), the last record, which may be cut
// short, is dropped and counted, so a cut status is never clean.
GitStatus parse_git_status_porcelain(std::string_view text, const std::optional<std::string>& head,
                                     bool truncated = false);

Json git_status_json(const GitStatus& status);

// Under the workspace's root lock: the facts, then git status in the top
// level (20 s, 2 MiB), checked with the label "git status".
Result<GitStatus> run_git_status(const WorkspaceSession& session, const GitRunner& runner);

}  // namespace zarim
