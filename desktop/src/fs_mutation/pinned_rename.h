#pragma once
// The one way a name changes inside a workspace: an exclusive, no-follow
// rename between two held directory handles, made only while the source name
// still denotes the pinned (already open) object, checked again afterwards and
// flushed in both directories. A failed check or flush undoes the rename where
// that is possible, and the error's details say where the object is.
//
// Also the digest of a pinned file that every destructive operation compares
// with the digest the user approved.

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/result.h"

namespace zarim {

// Largest file that a destructive operation digests or writes.
inline constexpr std::uint64_t kMaxCasFileBytes = 8388608;

// Refuses "", ".", "..", a name holding "/" and then a name holding NUL, with
// "platform_mutation_not_verified". `label` names the role in the message
// ("source name", "destination name", "deletion recovery name").
Status validate_rename_component(std::string_view name, std::string_view label);

// The name (not followed if it is a link) must denote the pinned object; a
// mismatch is the caller's code and message without details; an fstatat
// failure is "io_error" "Unable to verify the renamed workspace object".
Status verify_named_identity(int directory, const std::string& name, int pinned,
                             std::string_view code, std::string_view message,
                             FsOps& ops = system_fs_ops());

// renameat2 with RENAME_NOREPLACE unless `replace`; 0 or the errno. A
// filesystem that cannot rename exclusively fails here: never retried without
// the flag.
int renameat_nofollow(int from_dir, const std::string& from_name, int to_dir,
                      const std::string& to_name, bool replace, FsOps& ops = system_fs_ops());

// Whether a rename's errno says the flags were refused: the file system takes
// none (NFS, 9p, many FUSE file systems), or the kernel has no renameat2. For
// a folder EINVAL also means a move into itself; the two cannot be told apart.
bool rename_flags_refused(int error_number);

// One name moved to another without ever replacing what the new name holds.
// First renameat2 with RENAME_NOREPLACE. Where the file system refuses the
// flag and `pinned` is a regular file, a hard link to the new name (which
// fails when the name exists), then, once both names are seen to denote
// `pinned`, the unlink of the old one. A link made and not kept is taken away
// again while both names denote one object, so that object keeps its old
// name. Nothing is ever retried without exclusivity; a folder has no such
// second step and is refused.
struct ExclusiveMove {
  enum class Step {
    kDone,
    kRename,  // the rename failed (and no link was tried): nothing changed
    kLink,    // the link failed: nothing changed
    kCheck,   // after the link, a name did not denote the pinned object
    kUnlink,  // the old name could not be unlinked
  };
  Step step = Step::kDone;
  int error = 0;         // the failed call's errno (kCheck: none)
  int rename_error = 0;  // the rename's refusal when the link was tried
  // kCheck / kUnlink: the link was taken away again (the old name alone
  // denotes what it did before); when false, the new name stays.
  bool link_undone = false;

  bool done() const { return step == Step::kDone; }
  // Neither rename flags nor hard links: the file system offers no step that
  // moves this name exclusively (or, for a folder, no rename that does).
  bool no_exclusive_step() const;
  // The failure in words for a record or the log: the system's text, or what
  // the file system cannot do.
  std::string describe() const;
};
ExclusiveMove move_name_exclusively(int from_dir, const std::string& from_name, int to_dir,
                                    const std::string& to_name, int pinned,
                                    FsOps& ops = system_fs_ops());

// fsync, retried while interrupted; 0 or the errno.
int fsync_retrying(int fd, FsOps& ops = system_fs_ops());

// "io_error" "Unable to flush workspace directory metadata" on failure.
Status fsync_directory(int directory, FsOps& ops = system_fs_ops());
// Flushes `first`, then `second` (once when they are the same descriptor).
Status sync_directory_pair(int first, int second, FsOps& ops = system_fs_ops());

// Moves `source_name` in `source_dir` to `destination_name` in
// `destination_dir` if it still denotes `pinned`; without `replace` through
// move_name_exclusively, both ways. Outcomes:
//   name check, "source_identity_changed", rename refused
//     ("destination_exists" / "atomic_commit_failed"): nothing changed
//     (a file system with no exclusive step says so in the log; on the
//     hard-link path, a link taken away again after the source name
//     changed is "source_identity_changed", an old name that could not be
//     unlinked with its link taken away is "atomic_commit_failed");
//   "post_commit_identity_changed" (or "io_error" of that check) and
//     "namespace_sync_failed": details are the rollback record (also a
//     hard link that could not be taken away: "rolledBack" false, the
//     object under the destination name and perhaps the source name too)
//     {"rolledBack", "restoreError", "rollbackSyncCode", "sourceName",
//      "destinationName"[, "causeCode"]}.
// A replacing rename is never undone: the object it replaced is gone, so
// moving the new one away would leave neither; "rolledBack" is false and
// "restoreError" says so.
Status rename_pinned_object(int source_dir, const std::string& source_name, int pinned,
                            int destination_dir, const std::string& destination_name, bool replace,
                            FsOps& ops = system_fs_ops());

// Swaps the objects under two names of one directory, each of which must
// still denote its pinned object, checks both afterwards and flushes the
// directory: one step in which neither name is ever empty. Outcomes:
//   name check, "rename_exchange_unsupported" (the filesystem or kernel
//     cannot exchange), "atomic_commit_failed": nothing changed;
//   "post_commit_identity_changed" (or "io_error" of that check) and
//     "namespace_sync_failed": details are the rollback record of
//     `rename_pinned_object` with `first` as the source; rolling back is
//     exchanging again.
Status exchange_pinned_objects(int directory, const std::string& first, int first_pinned,
                               const std::string& second, int second_pinned,
                               FsOps& ops = system_fs_ops());

// Lowercase hex SHA-256 of the whole file behind `handle`, read from offset 0;
// a file over `max_bytes` (8 MiB unless a write hands its own limit) is
// "file_too_large_for_cas" {"maxBytes": max_bytes}.
Result<std::string> check_expected_sha256(int handle, std::uint64_t max_bytes = kMaxCasFileBytes);

// "file_changed" with {"actualSha256"}: a pinned file no longer has the
// approved digest.
ApiError file_changed_error(std::string actual_sha256);

}  // namespace zarim
