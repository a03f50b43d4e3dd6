#include "desktop/src/workspace_fs/directory_entries.h"

#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "desktop/src/lib/sort_by_key.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {
namespace {

ObjectKind kind_of_dirent_type(unsigned char type) {
  switch (type) {
    case DT_LNK: return ObjectKind::kSymlink;
    case DT_BLK: return ObjectKind::kBlockDevice;
    case DT_CHR: return ObjectKind::kCharDevice;
    case DT_FIFO: return ObjectKind::kFifo;
    case DT_SOCK: return ObjectKind::kSocket;
    case DT_DIR: return ObjectKind::kDirectory;
    case DT_REG: return ObjectKind::kRegularFile;
    default: return ObjectKind::kUnknown;
  }
}

bool is_ascii_text(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

Result<std::vector<DirectoryEntry>> enumerate_directory(int directory_fd) {
  constexpr std::string_view kStartContext = "Unable to enumerate workspace directory handle";
  // A fresh descriptor of the same directory: the caller's handle keeps its
  // own read position.
  NameOpen fresh = open_name_nofollow(directory_fd, ".", O_RDONLY | O_DIRECTORY);
  if (!fresh.fd) return io_api_error_errno(kStartContext, fresh.error);
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fresh.fd.get()));
  if (!dir) return io_api_error_errno(kStartContext, errno);
  fresh.fd.release();  // owned by `dir` now

  std::vector<DirectoryEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return io_api_error_errno("Unable to read workspace directory entry", errno);
      break;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    ObjectKind type = kind_of_dirent_type(entry->d_type);
    if (entry->d_type == DT_UNKNOWN) {
      // Some filesystems do not fill the type: ask without following a link.
      struct stat status {};
      if (::fstatat(::dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        type = object_kind_of_mode(status.st_mode);
      }
    }
    entries.push_back(DirectoryEntry{std::string(name), type});
  }

  // Most names are ASCII, whose full lowercase mapping is the ASCII one, and
  // are lowered without a detour through the Unicode tables.
  stable_sort_by_appended_key(entries, [](std::string& out, const DirectoryEntry& entry) {
    if (is_ascii_text(entry.name)) {
      for (const char c : entry.name) out += ascii_lower(c);
    } else {
      out += case_folded_name(entry.name);
    }
  });
  return entries;
}

bool is_noise_directory(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kNoise = {
      ".hg",    ".git",  ".svn",   "dist",     "venv",        "build",       ".next", ".nuxt",
      ".venv",  "target", ".turbo", ".cache",  "coverage",    "__pycache__", "node_modules"};
  std::string lowered(name);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kNoise.begin(), kNoise.end(), lowered) != kNoise.end();
}

WorkspaceEntry workspace_entry_from_metadata(const RelativePath& path, std::string_view name,
                                             bool is_directory, const FileMetadata& metadata) {
  return workspace_entry_from_metadata(relative_path_text(path), utf8_lossy(name), is_directory,
                                       metadata);
}

WorkspaceEntry workspace_entry_from_metadata(std::string path_text, std::string name_text,
                                             bool is_directory, const FileMetadata& metadata) {
  WorkspaceEntry entry;
  entry.path = std::move(path_text);
  entry.name = std::move(name_text);
  entry.kind = is_directory ? "directory" : "file";
  if (!is_directory) entry.size_bytes = metadata.size_bytes;
  if (metadata.modified) entry.modified_at = rfc3339_millis(*metadata.modified);
  entry.is_symlink = false;
  return entry;
}

EntryInspection inspect_directory_entry(int directory_fd, std::string_view name,
                                        ObjectKind listed_type) {
  EntryInspection out;
  if (listed_type != ObjectKind::kRegularFile && listed_type != ObjectKind::kDirectory) return out;
  KindCheckedOpen opened = open_listed_name(directory_fd, name, listed_type);
  if (!opened.fd || opened.kind_mismatch) return out;  // any handle is already closed
  out.kind = listed_type == ObjectKind::kDirectory ? EntryInspection::Kind::kDirectory
                                                   : EntryInspection::Kind::kRegularFile;
  out.handle = std::move(opened.fd);
  out.status = opened.status;
  return out;
}

}  // namespace zarim
