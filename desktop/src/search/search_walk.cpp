#include "desktop/src/search/search_walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/search/ignore_rules.h"
#include "desktop/src/search/walk_support.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/directory_entries.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {
namespace {

struct WalkContext {
  const WorkspaceSession& workspace;
  const SearchFileStep& step;
  WalkTally& tally;
};

// One directory of the walk; its subdirectories are walked as they are met.
Status walk_search_directory(WalkContext& ctx, int directory_fd, const RelativePath& relative,
                             const std::string& relative_bytes, const std::string& relative_text,
                             int depth, const IgnoreRuleList& rules) {
  auto entries = enumerate_directory(directory_fd);
  if (!entries.ok()) {
    ++ctx.tally.ignored;  // an unreadable directory is passed over
    return ok_status();
  }
  EntryPathBuilder paths(relative_bytes);
  EntrySensitivity sensitivity;
  for (const DirectoryEntry& entry : *entries) {
    if (!ctx.workspace.active->load()) return workspace_not_active_error();
    if (sensitivity.is_sensitive(entry.name)) {
      ++ctx.tally.sensitive_skipped;
      continue;
    }
    const bool listed_directory = entry.listed_type == ObjectKind::kDirectory;
    if (entry.listed_type == ObjectKind::kSymlink) {
      ++ctx.tally.links_skipped;
      continue;
    }
    if (listed_directory && is_noise_directory(entry.name)) {
      ++ctx.tally.ignored;
      continue;
    }
    const std::string_view entry_bytes = paths.path_of(entry.name);
    if (is_ignored_by_rules(rules, entry_bytes, listed_directory)) {
      ++ctx.tally.ignored;
      continue;
    }
    EntryInspection inspection =
        inspect_directory_entry(directory_fd, entry.name, entry.listed_type);
    switch (inspection.kind) {
      case EntryInspection::Kind::kSkip:
        ++ctx.tally.ignored;
        break;
      case EntryInspection::Kind::kRegularFile: {
        SearchFile file;
        file.path_text = relative_text.empty() ? utf8_lossy(entry.name)
                                               : relative_text + "/" + utf8_lossy(entry.name);
        file.size = static_cast<std::uint64_t>(inspection.status.st_size);
        file.handle = std::move(inspection.handle);
        if (ctx.step(file)) {
          ctx.tally.truncated = true;
          return ok_status();
        }
        break;
      }
      case EntryInspection::Kind::kDirectory: {
        ++ctx.tally.directories;
        if (depth >= kMaxSearchDepth) break;  // counted, not entered
        const RelativePath child = relative.join(entry.name);
        IgnoreRuleList child_rules = rules;
        ctx.tally.ignored = saturating_add(
            ctx.tally.ignored, load_directory_ignore_files(child_rules, ctx.workspace.root,
                                                           inspection.handle.get(), child));
        const std::string child_text = relative_text.empty()
                                           ? utf8_lossy(entry.name)
                                           : relative_text + "/" + utf8_lossy(entry.name);
        ZARIM_TRY(walk_search_directory(ctx, inspection.handle.get(), child,
                                        std::string(entry_bytes), child_text, depth + 1,
                                        child_rules));
        if (ctx.tally.truncated) return ok_status();
        break;
      }
    }
  }
  return ok_status();
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t WalkTally::skipped_entries() const {
  return saturating_add(saturating_add(links_skipped, sensitive_skipped), ignored);
}

Result<SearchScope> resolve_search_scope(const WorkspaceSession& workspace,
                                         const std::optional<std::string>& path_prefix) {
  SearchScope scope;
  if (!path_prefix) return scope;
  const std::string_view trimmed = trim_unicode_white_space(*path_prefix);
  if (trimmed.empty()) return scope;
  ZARIM_TRY(validate_safe_relative_path(trimmed));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget target,
                         resolve_workspace_file_target(workspace, trimmed, false));
  struct stat status {};
  if (::fstatat(target.directory.fd(), target.file_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) !=
      0) {
    const int error = errno;
    if (error == ENOENT) {  // the directory open that follows reports it
      scope.kind = SearchScope::Kind::kDirectory;
      return scope;
    }
    return io_api_error_errno("Unable to inspect the workspace search scope", error);
  }
  switch (object_kind_of_mode(status.st_mode)) {
    case ObjectKind::kSymlink:
      return new_api_error("reparse_point_or_file_rejected",
                           "The search scope must not be a symlink or reparse point.");
    case ObjectKind::kDirectory:
      scope.kind = SearchScope::Kind::kDirectory;
      return scope;
    case ObjectKind::kRegularFile: {
      ZARIM_ASSIGN_OR_RETURN(UniqueFd handle, open_workspace_file_nofollow(target));
      struct stat opened {};
      if (::fstat(handle.get(), &opened) != 0) {
        return io_api_error_errno("Unable to inspect workspace search file handle", errno);
      }
      SearchFile file;
      file.path_text = relative_path_text(target.relative_path);
      file.size = static_cast<std::uint64_t>(opened.st_size);
      file.handle = std::move(handle);
      scope.kind = SearchScope::Kind::kFile;
      scope.file = std::move(file);
      return scope;
    }
    default:
      return new_api_error("not_a_file",
                           "The search scope is neither a regular file nor a directory.");
  }
}

Result<std::uint64_t> search_each_scope_file(const WorkspaceSession& workspace,
                                             const std::optional<std::string>& path_prefix,
                                             const SearchFileStep& step) {
  ZARIM_ASSIGN_OR_RETURN(SearchScope scope, resolve_search_scope(workspace, path_prefix));
  if (scope.kind == SearchScope::Kind::kFile) {
    step(*scope.file);
    return std::uint64_t{0};
  }
  ZARIM_ASSIGN_OR_RETURN(AnchoredDirectory directory,
                         open_workspace_directory(workspace, path_prefix.value_or(""), false));
  ZARIM_ASSIGN_OR_RETURN(WalkTally tally, walk_search_scope(workspace, directory, step));
  return tally.skipped_entries();
}

Result<WalkTally> walk_search_scope(const WorkspaceSession& workspace,
                                    const AnchoredDirectory& directory,
                                    const SearchFileStep& step) {
  if (!workspace.active->load()) return workspace_not_active_error();
  ZARIM_ASSIGN_OR_RETURN(auto loaded, load_ignore_rules_along(workspace, directory.relative_path));
  WalkTally tally;
  tally.ignored = loaded.second;
  WalkContext ctx{workspace, step, tally};
  ZARIM_TRY(walk_search_directory(ctx, directory.fd(), directory.relative_path,
                                  relative_path_bytes(directory.relative_path),
                                  relative_path_text(directory.relative_path), 0, loaded.first));
  return tally;
}

}  // namespace zarim
