#pragma once
// Creating exactly one directory and moving exactly one file or directory,
// each after its plan was approved: every approved fact (parent identity,
// free destination, source identity, file digest) is re-checked under the
// workspace's root lock, and nothing is ever overwritten.

#include <optional>
#include <string>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/workspace_fs/file_identity.h"

namespace zarim {

struct WorkspaceSession;

struct CreateDirectoryRequest {
  std::string path;
  FileIdentity expected_parent_identity;
};

// The new directory's identity. Its parent is flushed after the creation, so
// a directory that is reported as created survives a crash.
//   "parent_directory_changed", "destination_exists" (both messages),
//   "directory_create_failed", "io_error" (also a failed parent flush: the
//   directory stays), "workspace_not_open", "post_create_verification_failed";
//   errors of the anchored walk pass through. `made`, when given, tells
//   whether the directory exists (it is never removed again), so a failure
//   after the creation is never taken for one that changed nothing.
Result<FileIdentity> create_workspace_directory_exact(const WorkspaceSession& workspace,
                                                      const CreateDirectoryRequest& request,
                                                      FsOps& ops = system_fs_ops(), bool* made = nullptr);

enum class MoveKind { kFile, kDirectory };

struct MoveRequest {
  std::string source_path;
  std::string destination_path;
  FileIdentity expected_source_identity;
  FileIdentity expected_destination_parent_identity;
  std::optional<std::string> expected_sha256;  // files
  MoveKind kind = MoveKind::kFile;
};

// A file move gives the verified SHA-256 of the moved file; a directory move
// gives nothing. A moved file whose digest no longer matches is moved back:
// "file_changed" {"rolledBack": true, "causeDetails"}, or, when that fails,
// "post_move_recovery_required" {"validationCode","rollbackCode"} with the file
// left under the destination name.
Result<std::optional<std::string>> move_pinned_object(const WorkspaceSession& workspace,
                                                      const MoveRequest& request,
                                                      FsOps& ops = system_fs_ops());

}  // namespace zarim
