#pragma once
// The plans of the structural mutations (delete a file, delete an empty
// directory, create a directory, move a path): read-only checks under the
// workspace's root lock that pin every object the change touches and name
// the change by its action digest. Blocking: run on a blocking worker (or the
// execute command's task), never while a dialog is up.

#include <optional>
#include <string>

#include "desktop/src/file_mutations/mutation_requests.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/state/permission_mode.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/file_identity.h"

namespace zarim {

struct FileDeletionPlan {
  std::string path;
  std::string expected_sha256;
  FileIdentity source_identity;
  std::string action_sha256;
  PermissionMode mode = PermissionMode::kAsk;
};

struct EmptyDirectoryDeletionPlan {
  std::string path;
  FileIdentity source_identity;
  std::string action_sha256;
  PermissionMode mode = PermissionMode::kAsk;
};

struct DirectoryCreationPlan {
  std::string path;
  FileIdentity parent_identity;
  std::string action_sha256;
  PermissionMode mode = PermissionMode::kAsk;
};

struct MovePlan {
  std::string source_path;
  std::string destination_path;
  FileIdentity source_identity;
  FileIdentity destination_parent_identity;
  std::string action_sha256;
  std::optional<std::string> expected_sha256;  // files only
  MovePathKind kind = MovePathKind::kFile;
  PermissionMode mode = PermissionMode::kAsk;
};

Result<FileDeletionPlan> plan_file_deletion(const WorkspaceSession& session, const DeleteWorkspaceFileRequest& request);
Result<EmptyDirectoryDeletionPlan> plan_empty_directory_deletion(const WorkspaceSession& session,
                                                                 const WorkspaceDirectoryRequest& request);
Result<DirectoryCreationPlan> plan_directory_creation(const WorkspaceSession& session,
                                                      const WorkspaceDirectoryRequest& request);
Result<MovePlan> plan_workspace_move(const WorkspaceSession& session, const MoveWorkspacePathRequest& request);

// Dialog bodies; paths and the workspace name are rendered as dialog fields.
std::string file_deletion_dialog_body(const FileDeletionPlan& plan, const WorkspaceInfo& workspace);
std::string empty_directory_deletion_dialog_body(const EmptyDirectoryDeletionPlan& plan,
                                                 const WorkspaceInfo& workspace);
std::string directory_creation_dialog_body(const DirectoryCreationPlan& plan, const WorkspaceInfo& workspace);
std::string move_dialog_body(const MovePlan& plan, const WorkspaceInfo& workspace);

}  // namespace zarim
