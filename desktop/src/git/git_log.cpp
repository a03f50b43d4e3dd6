#include "desktop/src/git/git_log.h"

#include <algorithm>

#include "desktop/src/git/git_facts.h"

namespace zarim {

std::optional<GitCommit> parse_git_log_record(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::vector<std::string> fields;
  while (true) {
    const auto end = text.find('\x1f');
    fields.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    if (fields.size() == 6) return std::nullopt;
    text.remove_prefix(end + 1);
  }
  if (fields.size() != 6) return std::nullopt;
  // A record is a commit only under its full name; text in that place (a
  // repository's other output encoding, say) is no commit.
  auto hex = [](std::string_view t) {
    return std::all_of(t.begin(), t.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
  };
  if (!is_commit_name(fields[0]) || fields[1].empty() || fields[1].size() > fields[0].size() || !hex(fields[1])) {
    return std::nullopt;
  }
  return GitCommit{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                   std::move(fields[3]), std::move(fields[4]), std::move(fields[5])};
}

std::vector<GitCommit> parse_git_log(std::string_view text, bool truncated) {
  if (truncated) {
    // Everything after the last complete record is what the cap cut.
    const auto last = text.rfind('\x1e');
    text = last == std::string_view::npos ? std::string_view() : text.substr(0, last);
  }
  std::vector<GitCommit> commits;
  while (true) {
    const auto end = text.find('\x1e');
    if (auto commit = parse_git_log_record(text.substr(0, end))) commits.push_back(std::move(*commit));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return commits;
}

Json git_log_json(const std::vector<GitCommit>& commits) {
  Json list = Json::array();
  for (const auto& c : commits) {
    Json commit = Json::object();
    commit["hash"] = c.hash;
    commit["shortHash"] = c.short_hash;
    commit["authorName"] = c.author_name;
    commit["authorEmail"] = c.author_email;
    commit["authoredAt"] = c.authored_at;
    commit["subject"] = c.subject;
    list.push_back(std::move(commit));
  }
  return Json{{"commits", std::move(list)}};
}

Result<std::vector<GitCommit>> run_git_log(const WorkspaceSession& session, std::optional<std::uint64_t> limit,
                                           const GitRunner& runner) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(session));
  const std::uint64_t count = limit ? std::clamp<std::uint64_t>(*limit, 1, kGitLogMaxLimit) : kGitLogDefaultLimit;
  ZARIM_ASSIGN_OR_RETURN(CheckedGitRun log,
                         run_git_in_repository(workspace_opened_root(session), runner, git_deadline_in(kGitCommandTimeoutMs),
                                               "git log", /*with_head=*/false,
                                               {"log", "--max-count=" + std::to_string(count), "--date=iso-strict",
                                                "--pretty=format:%H%x1f%h%x1f%an%x1f%ae%x1f%ad%x1f%s%x1e"},
                                               kGitCommandOutputCap));
  ZARIM_ASSIGN_OR_RETURN(ProcessOutcome outcome, std::move(log.outcome));
  ZARIM_TRY(check_git_outcome("git log", outcome));
  return parse_git_log(outcome.stdout_text, outcome.stdout_truncated);
}

}  // namespace zarim
