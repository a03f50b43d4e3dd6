#include "desktop/src/computer_read/computer_browse.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>

#include "desktop/src/files/workspace_reads.h"
#include "desktop/src/workspace_fs/anchored_directory.h"
#include "desktop/src/workspace_fs/path_text.h"
#include "desktop/src/workspace_fs/workspace_root.h"

namespace zarim {

namespace {

constexpr std::string_view kWriteAccess = "approval_or_full_access";

// A JSON object with its members in ascending name order.
Json sorted_object(const Json& object) {
  std::map<std::string, Json> members;
  for (const auto& [name, value] : object.items()) members[name] = value;
  Json out = Json::object();
  for (auto& [name, value] : members) out[name] = std::move(value);
  return out;
}

Json roots_listing(const std::vector<ComputerRoot>& roots) {
  Json files = Json::array();
  for (const ComputerRoot& root : roots) {
    Json entry = Json::object();
    entry["access"] = "read_only";
    entry["kind"] = "directory";
    entry["name"] = root.name;
    entry["path"] = std::string(kComputerPathPrefix) + root.name;
    entry["writeAccess"] = kWriteAccess;
    files.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["files"] = std::move(files);
  out["path"] = kComputerPathPrefix;
  out["truncated"] = false;
  return out;
}

std::filesystem::path absolute_of(const std::filesystem::path& root, const RelativePath& relative) {
  std::filesystem::path out = root;
  for (const std::string& component : relative.components) out /= component;
  return out;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// The next entry other than "." and ".."; nullptr with `error` 0 at the end.
dirent* next_entry(DIR* dir, int& error) {
  while (true) {
    errno = 0;
    dirent* entry = readdir(dir);
    error = entry ? 0 : errno;
    if (!entry) return nullptr;
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") return entry;
  }
}

}  // namespace

std::optional<ComputerReadKind> parse_computer_read_kind(std::string_view text) {
  if (text == "list") return ComputerReadKind::kList;
  if (text == "text") return ComputerReadKind::kText;
  if (text == "image") return ComputerReadKind::kImage;
  if (text == "artifact") return ComputerReadKind::kArtifact;
  return std::nullopt;
}

std::vector<ComputerRoot> resolve_computer_roots(const std::filesystem::path& home) {
  std::vector<ComputerRoot> roots;
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(home, ec);
  if (!ec) roots.push_back({"home", canonical});
  roots.push_back({"root", "/"});
  return roots;
}

WorkspaceSession computer_root_session(const WorkspaceSession& request_workspace, const OpenedRoot& root) {
  WorkspaceSession session;
  session.info = clone_workspace_info(request_workspace.info);
  session.root = root.canonical_root;
  session.directory = root.handle;
  session.root_identity = root.identity;
  session.active = request_workspace.active;
  session.root_lock = std::make_shared<RootLock>();
  return session;
}

Result<Json> list_computer_directory_page(const WorkspaceSession& root_session, const RelativePath& relative,
                                          const std::string& base_text, std::uint64_t cursor,
                                          const ComputerReadContext& context) {
  ZARIM_ASSIGN_OR_RETURN(AnchoredDirectory directory,
                         open_workspace_directory(root_session, relative_path_text(relative), false));
  const auto deadline = context.now() + kDirectoryPageDeadline;
  // fdopendir takes the descriptor it is given: a duplicate, so that the
  // anchored chain keeps its own.
  int fd = fcntl(directory.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return io_api_error_errno("Unable to browse this folder", errno);
  DirStream stream(fdopendir(fd));
  if (!stream) {
    int error = errno;
    close(fd);
    return io_api_error_errno("Unable to browse this folder", error);
  }
  int error = 0;
  for (std::uint64_t skipped = 0; skipped < cursor; ++skipped) {
    if (context.now() >= deadline)
      return new_api_error("computer_browse_timeout", "Directory changed or is too large; choose a narrower folder.");
    if (!next_entry(stream.get(), error) && error == 0) break;  // an entry that errs counts as skipped
  }

  const std::filesystem::path directory_path = absolute_of(root_session.root, relative);
  Json files = Json::array();
  bool truncated = false;
  while (true) {
    dirent* entry = next_entry(stream.get(), error);
    if (!entry && error == 0) break;
    if (files.size() >= kDirectoryPageEntries || context.now() >= deadline) {
      truncated = true;
      break;
    }
    if (!entry) return io_api_error_errno("Unable to inspect a directory entry", error);
    const std::string name_bytes = entry->d_name;
    const bool is_link = entry->d_type == DT_LNK;
    const RelativePath entry_relative = relative.join(name_bytes);
    const bool is_protected =
        is_link || is_protected_computer_path(directory_path / name_bytes, entry_relative, context.protected_dir,
                                              context.home);
    const std::string name = utf8_lossy(name_bytes);
    Json item = Json::object();
    item["access"] = is_protected ? "protected" : "read_only_os_permission_not_checked";
    item["kind"] = entry->d_type == DT_DIR ? "directory" : "file";
    item["name"] = name;
    item["path"] = base_text + "/" + name;
    item["writeAccess"] = kWriteAccess;
    files.push_back(std::move(item));
  }
  Json page = Json::object();
  page["contentsRead"] = false;
  const std::size_t count = files.size();
  page["files"] = std::move(files);
  page["nextPath"] = truncated ? Json(base_text + "?offset=" + std::to_string(cursor + count)) : Json();
  page["pagination"] = "best_effort_live_directory";
  page["path"] = base_text;
  page["truncated"] = truncated;
  return page;
}

Result<Json> read_computer_path_blocking(const WorkspaceSession& request_workspace,
                                         const ComputerReadContext& context, const std::string& path,
                                         ComputerReadKind kind) {
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace(request_workspace));
  if (path == kComputerPathPrefix && kind == ComputerReadKind::kList) return roots_listing(context.roots);
  ZARIM_ASSIGN_OR_RETURN(ComputerPath parsed, parse_computer_path(path));
  const ComputerRoot* root = nullptr;
  for (const ComputerRoot& candidate : context.roots)
    if (candidate.name == parsed.root_name) root = &candidate;
  if (root == nullptr)
    return new_api_error("computer_location_unavailable", "This local disk or home folder is unavailable.");
  ZARIM_ASSIGN_OR_RETURN(RelativePath relative, validate_relative_path(parsed.relative_text, true));
  if (is_protected_computer_path(absolute_of(root->directory, relative), relative, context.protected_dir,
                                 context.home))
    return new_api_error("computer_path_protected",
                         "This path is protected; do not bypass protection with another tool.");
  if (kind != ComputerReadKind::kList && path.find('?') != std::string::npos)
    return new_api_error("invalid_computer_path", "A directory cursor cannot be used to read a file.");
  ZARIM_ASSIGN_OR_RETURN(OpenedRoot opened, open_root_directory(root->directory));
  const WorkspaceSession session = computer_root_session(request_workspace, opened);

  Result<Json> record = [&]() -> Result<Json> {
    const std::string relative_text = relative_path_text(relative);
    switch (kind) {
      case ComputerReadKind::kList:
        return list_computer_directory_page(session, relative, parsed.base_text, parsed.cursor, context);
      case ComputerReadKind::kText: {
        ZARIM_ASSIGN_OR_RETURN(
            WorkspaceTextFile file,
            read_workspace_text_file(session, {request_workspace.info.id, relative_text, kComputerTextMaxBytes}));
        return to_json(file);
      }
      case ComputerReadKind::kImage: {
        ZARIM_ASSIGN_OR_RETURN(NormalizedImage image, read_workspace_image_file(session, relative_text));
        return to_json(image);
      }
      case ComputerReadKind::kArtifact: {
        ZARIM_ASSIGN_OR_RETURN(WorkspaceArtifact artifact, read_workspace_artifact_file(session, relative_text));
        return to_json(artifact);
      }
    }
    return new_api_error("invalid_computer_path", "Use a returned computer:// path.");
  }();
  if (!record.ok() || kind == ComputerReadKind::kList) return record;
  Json value = std::move(record).value();
  value["path"] = path;
  return sorted_object(value);
}

}  // namespace zarim
