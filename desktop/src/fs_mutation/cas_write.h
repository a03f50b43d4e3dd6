#pragma once
// Compare-and-swap file write: the end of every file write. An existing file
// is replaced only while its content still has the approved SHA-256; a
// missing one is only created. The new content is written to a private
// temporary file, flushed and checked. A creation publishes it by one
// exclusive rename. A replacement swaps it with the old file in one step
// where the filesystem can exchange names (so a crash never leaves the name
// empty), else moves the old file aside first; either way the old version
// waits under a tombstone name until the new one is verified. Every failure
// after the first change either restores the old state or names where each
// version is ("recoveryName").

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/unique_fd.h"
#include "desktop/src/state/permission_mode.h"
#include "desktop/src/workspace_fs/file_identity.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::uint64_t kMaxCasWriteBytes = 8388608;
inline constexpr int kMaxTempNameAttempts = 8;

struct CasWriteRequest {
  std::string path;
  std::string content;         // the new bytes
  std::string content_sha256;  // lowercase hex, computed by the caller
  // Present: replace the file that has this digest. Absent: create only.
  std::optional<std::string> expected_sha256;
  std::uint64_t read_bound = 0;  // largest existing file read for its digest
  bool create_parent_directories = false;
  // Largest content written; an artifact import hands its own, larger limit,
  // so that an import the user approved is never refused at the commit.
  std::uint64_t write_limit = kMaxCasWriteBytes;
};

struct CasWriteOutcome {
  bool created = false;
  std::optional<std::string> previous_sha256;  // absent when created
  std::string new_sha256;
  FileIdentity result_identity;
  std::uint64_t bytes_written = 0;
};

// Holds the workspace's root lock throughout. Errors (besides those of the
// anchored walk, the pinned rename and the isolated deletion):
//   "expected_file_missing", "expected_hash_required", "file_changed",
//   "temporary_file_collision", "write_too_large", "io_error",
//   "workspace_not_open", "temporary_file_changed",
//   "post_commit_verification_failed", "post_commit_recovery_required",
//   "cas_validation_and_restore_failed", "temp_validation_and_restore_failed",
//   "cas_commit_and_restore_failed", "cas_cleanup_failed_rolled_back",
//   "cas_cleanup_recovery_required".
Result<CasWriteOutcome> compare_and_swap_write(const WorkspaceSession& workspace,
                                               const CasWriteRequest& request,
                                               FsOps& ops = system_fs_ops());

struct WriteTempFile {
  std::string name;  // ".zarim-write-<pid>-<uuid>.tmp"
  UniqueFd handle;   // read-write
};

// A new, exclusively created temporary file in `directory` (mode 0666 under
// the umask), trying at most 8 fresh names.
//   "temporary_file_collision", "io_error"
Result<WriteTempFile> create_write_temp_file(int directory, FsOps& ops = system_fs_ops());

// "review", "ask", "trusted" or "full" as a JSON string.
Json permission_mode_text(PermissionMode mode);

}  // namespace zarim
