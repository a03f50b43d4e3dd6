#pragma once
// The request records of the file mutation commands and their strict
// decoders (unknown and repeated members refused, the positional array form
// accepted). An absent "permissionMode" is "ask"; an absent "operationId" is
// the empty text, which receipt admission refuses.

#include <optional>
#include <string>

#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/state/permission_mode.h"

namespace zarim {

// "write_workspace_file" / "apply_full_file_change" ("content") and
// "import_workspace_artifact" ("contentBase64").
struct WriteWorkspaceFileRequest {
  std::string operation_id;
  std::string workspace_id;
  std::string path;
  std::string content;  // the text, or the Base64 text of an import
  PermissionMode permission_mode = PermissionMode::kAsk;
  std::optional<std::string> expected_sha256;
  bool create_parent_directories = false;
  std::optional<MissionGrantAuthorization> mission_grant;
};

struct DeleteWorkspaceFileRequest {
  std::string operation_id;
  std::string workspace_id;
  std::string path;
  std::string expected_sha256;
  PermissionMode permission_mode = PermissionMode::kAsk;
  std::optional<MissionGrantAuthorization> mission_grant;
};

// Delete empty directory and create directory share this shape.
struct WorkspaceDirectoryRequest {
  std::string operation_id;
  std::string workspace_id;
  std::string path;
  PermissionMode permission_mode = PermissionMode::kAsk;
  std::optional<MissionGrantAuthorization> mission_grant;
};

enum class MovePathKind { kFile, kDirectory };
std::string_view move_path_kind_name(MovePathKind kind);

struct MoveWorkspacePathRequest {
  std::string operation_id;
  std::string workspace_id;
  std::string source_path;
  std::string destination_path;
  MovePathKind kind = MovePathKind::kFile;
  std::optional<std::string> expected_sha256;  // null counts as absent
  PermissionMode permission_mode = PermissionMode::kAsk;
  std::optional<MissionGrantAuthorization> mission_grant;
};

// read_workspace_artifact / read_workspace_image: exactly these two members.
struct WorkspacePathRequest {
  std::string workspace_id;
  std::string path;
};

std::optional<WriteWorkspaceFileRequest> decode_write_workspace_file_request(const Json& value,
                                                                             std::string& reason);
std::optional<WriteWorkspaceFileRequest> decode_import_workspace_artifact_request(const Json& value,
                                                                                  std::string& reason);
std::optional<DeleteWorkspaceFileRequest> decode_delete_workspace_file_request(const Json& value,
                                                                               std::string& reason);
std::optional<WorkspaceDirectoryRequest> decode_delete_workspace_directory_request(const Json& value,
                                                                                   std::string& reason);
std::optional<WorkspaceDirectoryRequest> decode_create_workspace_directory_request(const Json& value,
                                                                                   std::string& reason);
std::optional<MoveWorkspacePathRequest> decode_move_workspace_path_request(const Json& value,
                                                                           std::string& reason);
std::optional<WorkspacePathRequest> decode_workspace_path_request(const Json& value, std::string& reason);

}  // namespace zarim
