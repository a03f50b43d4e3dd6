#pragma once
// The most recent commits reachable from HEAD, newest first, from one run of
// git log with control-character separators. Malformed records are dropped.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/git/git_invocation.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

struct GitCommit {
  std::string hash;
  std::string short_hash;
  std::string author_name;
  std::string author_email;
  std::string authored_at;  // strict ISO 8601 with offset
  std::string subject;
};

inline constexpr std::uint64_t kGitLogDefaultLimit = 30;
inline constexpr std::uint64_t kGitLogMaxLimit = 100;

// One record: line breaks trimmed from its ends, then exactly six fields
// separated by U+001F; anything else is no commit.
std::optional<GitCommit> parse_git_log_record(std::string_view text);

// Records separated by U+001E. When the output was cut at its cap
// (`truncated`), the last record is dropped: its subject may be cut short.
std::vector<GitCommit> parse_git_log(std::string_view text, bool truncated = false);

Json git_log_json(const std::vector<GitCommit>& commits);

// Under the workspace's root lock: the repository check and one git log run
// (20 s, 2 MiB) of min(limit, 100) commits, at least 1, 30 when absent.
Result<std::vector<GitCommit>> run_git_log(const WorkspaceSession& session, std::optional<std::uint64_t> limit,
                                           const GitRunner& runner);

}  // namespace zarim
