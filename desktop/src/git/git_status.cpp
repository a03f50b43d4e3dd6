/*
 * Turns the output of one `git status` run into a GitStatus, and that into JSON. run_git_status
 * holds the workspace's root lock, runs git, checks the outcome and passes the captured text to
 * the parser, with the head taken from the run's facts. The parser cuts the text at NULs, lets the
 * "## " record fill in branch, upstream and counts, and makes of the others either entries or a
 * count of omitted paths. Whether the status is clean is derived last, from both.
 */
#include "desktop/src/git/git_status.h"

#include <algorithm>
#include <limits>

#include "desktop/src/git/git_facts.h"
#include "desktop/src/lib/unicode.h"

namespace zarim {

namespace {

// Blank text becomes an absent value, which the JSON shows as null instead of "".
std::optional<std::string> non_empty(std::string_view text) {
  std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An optional "+" then 0-9 digits whose value fits 32 bits; else 0.
std::uint32_t tracking_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so the 64-bit value cannot wrap however long the text is:
    // 4294967295 passes, 4294967296 gives 0.
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Needs a record of at least three bytes, which the caller has checked. "## main...origin/main
// [ahead 2, behind 1]" is cut at the first " [" into the names and the tracking part.
void apply_branch_header(GitStatus& status, std::string_view record) {
  const std::string_view header = trim_unicode_white_space(record.substr(3));
  const auto bracket = header.find(" [");
  const std::string_view name = header.substr(0, bracket);
  constexpr std::string_view kUnborn = "No commits yet on ";
  if (const auto dots = name.find("..."); dots != std::string_view::npos) {
    status.branch = non_empty(name.substr(0, dots));
    status.upstream = non_empty(name.substr(dots + 3));
  } else if (name.substr(0, kUnborn.size()) == kUnborn) {
    std::string_view rest = name.substr(kUnborn.size());
    status.branch = non_empty(rest.substr(0, rest.find(" [")));
  } else if (name != "HEAD (no branch)") {
    // A detached head matches no case, so the branch stays absent.
    status.branch = non_empty(name);
  }
  if (bracket == std::string_view::npos) return;
  std::string_view tracking = header.substr(bracket + 2);
  // Only the first bracket group counts: "[behind 5] [ahead 9]" leaves behind 5 and ahead 0.
  tracking = tracking.substr(0, tracking.find(" ["));
  while (!tracking.empty() && tracking.back() == ']') tracking.remove_suffix(1);
  while (true) {
    const auto comma = tracking.find(',');
    const std::string_view piece = trim_unicode_white_space(tracking.substr(0, comma));
    if (piece.substr(0, 6) == "ahead ") status.ahead = tracking_count(piece.substr(6));
    if (piece.substr(0, 7) == "behind ") status.behind = tracking_count(piece.substr(7));
    // Must leave before the prefix is removed: npos + 1 wraps to 0, and the loop would read the
    // same piece forever.
    if (comma == std::string_view::npos) break;
    tracking.remove_prefix(comma + 1);
  }
}

// Stops at the maximum, since wrapping to 0 could make the status look clean.
void count_omitted(GitStatus& status) {
  if (status.sensitive_paths_omitted != std::numeric_limits<std::uint64_t>::max()) ++status.sensitive_paths_omitted;
}

}  // namespace

GitStatus parse_git_status_porcelain(std::string_view text, const std::optional<std::string>& head,
                                     bool truncated) {
  GitStatus status;
  std::vector<std::string_view> records;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find('\0', start);
    if (end == std::string_view::npos) {
      // Pushed even when empty, so there is at least one record; the empty piece after a closing
      // NUL is skipped below as too short.
      records.push_back(text.substr(start));
      break;
    }
    records.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (truncated) {
    // The piece after the last NUL is what the cap cut; it is never a whole
    // path.
    records.pop_back();
    count_omitted(status);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    // Guards the reads of both status letters and the substr(3) below.
    if (record.size() < 3) continue;
    if (record.substr(0, 3) == "## ") {
      apply_branch_header(status, record);
      continue;
    }
    const char x = record[0];
    const char y = record[1];
    const std::string_view path = record.substr(3);
    std::optional<std::string_view> source;
    const bool copied_or_renamed = x == 'R' || x == 'C' || y == 'R' || y == 'C';
    if (copied_or_renamed && i + 1 < records.size()) {
      // With -z the source of a rename is the next record. It is consumed even when empty or
      // refused, so that it is never read as a status record itself.
      ++i;
      if (!records[i].empty()) source = records[i];
    }
    // One refused path drops the whole entry and counts once, so the accepted half of a rename is
    // not reported either.
    if (!validate_git_path(path).ok() || (copied_or_renamed && !source) ||
        (source && !validate_git_path(*source).ok())) {
      count_omitted(status);
      continue;
    }
    GitStatusEntry entry{std::string(1, x), std::string(1, y), std::string(path), std::nullopt};
    if (source) entry.original_path = std::string(*source);
    status.entries.push_back(std::move(entry));
  }
  if (head && is_commit_name(*head)) status.head = head;
  // Has to follow the loop and the truncation count, as it reads the results of both.
  status.clean = status.entries.empty() && status.sensitive_paths_omitted == 0;
  return status;
}

// Branch and upstream are null when absent, while head and originalPath are left out.
Json git_status_json(const GitStatus& status) {
  auto text_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(); };
  Json out = Json::object();
  out["branch"] = text_or_null(status.branch);
  if (status.head) out["head"] = *status.head;
  out["upstream"] = text_or_null(status.upstream);
  out["ahead"] = status.ahead;
  out["behind"] = status.behind;
  out["clean"] = status.clean;
  Json entries = Json::array();
  for (const auto& e : status.entries) {
    Json entry = Json::object();
    entry["indexStatus"] = e.index_status;
    entry["worktreeStatus"] = e.worktree_status;
    entry["path"] = e.path;
    if (e.original_path) entry["originalPath"] = *e.original_path;
    entries.push_back(std::move(entry));
  }
  out["entries"] = std::move(entries);
  out["sensitivePathsOmitted"] = status.sensitive_paths_omitted;
  return out;
}

Result<GitStatus> run_git_status(const WorkspaceSession& session, const GitRunner& runner) {
  // Held until return; a failure in any step below returns early and releases it.
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(session));
  ZARIM_ASSIGN_OR_RETURN(CheckedGitRun status,
                         run_git_in_repository(workspace_opened_root(session), runner, git_deadline_in(kGitCommandTimeoutMs),
                                               "git status", /*with_head=*/true,
                                               {"status", "--porcelain=v1", "-z", "--branch", "--untracked-files=normal",
                                                kGitIgnoreDirtySubmodules},
                                               kGitCommandOutputCap));
  // Two checks: this one fails when the run gave no outcome, the next judges the outcome it gave.
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome, std::move(status.outcome));
  ZARIM_TRY(check_git_outcome("git status", outcome));
  return parse_git_status_porcelain(outcome.stdout_text, status.facts.head, outcome.stdout_truncated);
}

}  // namespace zarim
