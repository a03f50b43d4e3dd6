#pragma once
// Kinds and metadata of open objects, and the single-name, no-follow opens
// that every walk inside a workspace is made of.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/lib/unique_fd.h"

namespace zarim {

// The kind of an object from the type bits of its mode (or a listing's entry
// type). Only kDirectory and kRegularFile are ever accepted inside a workspace.
enum class ObjectKind {
  kSymlink,
  kBlockDevice,
  kCharDevice,
  kFifo,
  kSocket,
  kDirectory,
  kRegularFile,
  kUnknown,
};

ObjectKind object_kind_of_mode(mode_t mode);

struct FileMetadata {
  ObjectKind kind = ObjectKind::kUnknown;
  std::uint64_t size_bytes = 0;
  std::optional<SystemTime> modified;  // absent when the platform gives none
};

FileMetadata metadata_of_stat(const struct stat& status);

// fstat; failure is "io_error" with the given context.
Result<struct stat> stat_handle(int fd, std::string_view context);

// One open of a single name relative to a directory descriptor, with
// O_NOFOLLOW and O_CLOEXEC added to `flags`, retried while interrupted.
// A name that is empty, holds "/" or a zero byte is never handed to the
// kernel: it fails with EINVAL (ENOENT for the empty name).
struct NameOpen {
  UniqueFd fd;
  int error = 0;  // errno when !fd
};
NameOpen open_name_nofollow(int dir_fd, std::string_view name, int flags);

// Opens a single name read-only without following a link and without waiting
// on a FIFO or device: opened non-blocking, its kind checked against
// `expected` (kRegularFile or kDirectory), then the non-blocking flag cleared.
// The kind is looked at (fstatat, no follow) before the open, so a device or
// FIFO is never opened, and checked again on the opened handle.
// On success the handle and its status; otherwise the errno of the failed
// look or open (ENOENT, EACCES, ...; `stat_failed` when fstat of the opened
// handle failed), or `kind_mismatch` with the kind found (any handle already
// closed).
struct KindCheckedOpen {
  UniqueFd fd;
  struct stat status {};
  int error = 0;
  bool stat_failed = false;
  bool kind_mismatch = false;
  ObjectKind actual_kind = ObjectKind::kUnknown;
};
KindCheckedOpen open_name_expecting(int dir_fd, std::string_view name, ObjectKind expected);

// The same for an entry whose kind a directory listing already reported
// (kRegularFile or kDirectory; any other kind is a mismatch, nothing opened):
// no second look before the open (a directory is opened with O_DIRECTORY),
// the opened handle's kind is checked as above, and O_NONBLOCK is left on the
// handle (it has no effect on a regular file or directory).
KindCheckedOpen open_listed_name(int dir_fd, std::string_view name, ObjectKind listed);

}  // namespace zarim
