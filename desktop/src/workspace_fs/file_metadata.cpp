#include "desktop/src/workspace_fs/file_metadata.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

namespace zarim {

ObjectKind object_kind_of_mode(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFLNK: return ObjectKind::kSymlink;
    case S_IFBLK: return ObjectKind::kBlockDevice;
    case S_IFCHR: return ObjectKind::kCharDevice;
    case S_IFIFO: return ObjectKind::kFifo;
    case S_IFSOCK: return ObjectKind::kSocket;
    case S_IFDIR: return ObjectKind::kDirectory;
    case S_IFREG: return ObjectKind::kRegularFile;
    default: return ObjectKind::kUnknown;
  }
}

FileMetadata metadata_of_stat(const struct stat& status) {
  FileMetadata m;
  m.kind = object_kind_of_mode(status.st_mode);
  m.size_bytes = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
  const auto since_epoch = std::chrono::seconds(status.st_mtim.tv_sec) +
                           std::chrono::nanoseconds(status.st_mtim.tv_nsec);
  m.modified = SystemTime(std::chrono::duration_cast<SystemTime::duration>(since_epoch));
  return m;
}

Result<struct stat> stat_handle(int fd, std::string_view context) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return io_api_error_errno(context, errno);
  return status;
}

NameOpen open_name_nofollow(int dir_fd, std::string_view name, int flags) {
  NameOpen out;
  if (name.empty()) {
    out.error = ENOENT;
    return out;
  }
  // A name is handed to the kernel only when it is exactly one component: a
  // zero byte would cut it short and a "/" would make it a path.
  if (name.find('\0') != std::string_view::npos || name.find('/') != std::string_view::npos) {
    out.error = EINVAL;
    return out;
  }
  // Names fit in NAME_MAX bytes on every filesystem here: no allocation for
  // the terminated copy (walks open every listed file through this).
  char small[256];
  std::string large;
  const char* c_name = small;
  if (name.size() < sizeof small) {
    std::memcpy(small, name.data(), name.size());
    small[name.size()] = '\0';
  } else {
    large.assign(name);
    c_name = large.c_str();
  }
  int fd;
  do {
    fd = ::openat(dir_fd, c_name, flags | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    out.error = errno;
  } else {
    out.fd.reset(fd);
  }
  return out;
}

namespace {

// Opens a single name non-blocking and without following a link, then lets
// the kind of the object actually opened decide. O_NONBLOCK is cleared only
// on a kept handle of another kind: on a regular file or directory it has no
// effect on Linux, and clearing it costs two calls per entry.
KindCheckedOpen open_and_verify(int dir_fd, std::string_view name, ObjectKind expected,
                                bool clear_nonblock_always) {
  KindCheckedOpen out;
  int flags = O_RDONLY | O_NONBLOCK;
  if (expected == ObjectKind::kDirectory) flags |= O_DIRECTORY;
  NameOpen opened = open_name_nofollow(dir_fd, name, flags);
  if (!opened.fd) {
    out.error = opened.error;
    return out;
  }
  if (::fstat(opened.fd.get(), &out.status) != 0) {
    out.error = errno;
    out.stat_failed = true;
    return out;
  }
  const ObjectKind kind = object_kind_of_mode(out.status.st_mode);
  if (kind != expected) {
    out.kind_mismatch = true;
    out.actual_kind = kind;
    return out;
  }
  const bool inert = kind == ObjectKind::kRegularFile || kind == ObjectKind::kDirectory;
  if (clear_nonblock_always || !inert) {
    const int fl = ::fcntl(opened.fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(opened.fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
      out.error = errno;
      return out;
    }
  }
  out.fd = std::move(opened.fd);
  return out;
}

bool is_single_component(std::string_view name) {
  return !name.empty() && name.find('\0') == std::string_view::npos &&
         name.find('/') == std::string_view::npos;
}

}  // namespace

KindCheckedOpen open_name_expecting(int dir_fd, std::string_view name, ObjectKind expected) {
  // Look before opening: a device or FIFO is never opened at all (opening a
  // device can act on it even without blocking).
  if (is_single_component(name)) {
    struct stat before {};
    const std::string c_name(name);
    if (::fstatat(dir_fd, c_name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) {
      KindCheckedOpen out;
      out.error = errno;
      return out;
    }
    const ObjectKind kind = object_kind_of_mode(before.st_mode);
    if (kind != expected) {
      KindCheckedOpen out;
      out.kind_mismatch = true;
      out.actual_kind = kind;
      return out;
    }
  }
  // The entry may have been swapped since the look: the opened object decides.
  return open_and_verify(dir_fd, name, expected, true);
}

KindCheckedOpen open_listed_name(int dir_fd, std::string_view name, ObjectKind listed) {
  if (listed != ObjectKind::kRegularFile && listed != ObjectKind::kDirectory) {
    KindCheckedOpen out;
    out.kind_mismatch = true;
    out.actual_kind = listed;
    return out;
  }
  // The listing already looked at the entry (its own type, or a no-follow
  // fstatat where it gave none), which is what the look in
  // open_name_expecting does; the opened handle's kind is checked as there.
  return open_and_verify(dir_fd, name, listed, false);
}

}  // namespace zarim
