/*
 * Turns the JSON of each file mutation command into its request struct. Every decoder names the
 * record's members, reads them one after another without stopping at a bad one, and leaves the
 * verdict to finished, which gets the decoder, the filled struct and the reason string. Text is
 * taken as sent: hashes, paths and base64 are not checked here. Writes and artifact imports share
 * one decoder, as do directory creation and deletion, while the mode and grant members are read by
 * the same two helpers throughout.
 */
#include "desktop/src/file_mutations/mutation_requests.h"

#include "desktop/src/api/request_decoder.h"

namespace zarim {
namespace {

// `content` is the name of the member that holds the body, used both in the member list and for
// the read. An import therefore leaves its base64 text, still encoded, in the same field where a
// write has plain text.
std::optional<WriteWorkspaceFileRequest> decode_write(const Json& value, std::string& reason,
                                                      std::string_view record, std::string_view content) {
  RecordDecoder d(value, record,
                  {"operationId", "workspaceId", "path", content, "permissionMode", "expectedSha256",
                   "createParentDirectories", "missionGrant"});
  WriteWorkspaceFileRequest r;
  // Required for writes and imports, whereas the deletion, directory and move decoders accept a
  // request without it.
  r.operation_id = d.required_string("operationId");
  r.workspace_id = d.required_string("workspaceId");
  r.path = d.required_string("path");
  r.content = d.required_string(content);
  r.permission_mode = decode_permission_mode_member(d);
  r.expected_sha256 = d.optional_string("expectedSha256");
  // Missing parent directories are created only when the request asks for it; an absent member
  // means no.
  r.create_parent_directories = d.optional_bool("createParentDirectories").value_or(false);
  r.mission_grant = decode_mission_grant_member(d);
  return finished(d, std::move(r), reason);
}

}  // namespace

// These are the same two words that the move decoder accepts for "kind".
std::string_view move_path_kind_name(MovePathKind kind) {
  return kind == MovePathKind::kFile ? "file" : "directory";
}

std::optional<WriteWorkspaceFileRequest> decode_write_workspace_file_request(const Json& value,
                                                                             std::string& reason) {
  return decode_write(value, reason, "WriteWorkspaceFileRequest", "content");
}

std::optional<WriteWorkspaceFileRequest> decode_import_workspace_artifact_request(const Json& value,
                                                                                  std::string& reason) {
  return decode_write(value, reason, "ImportWorkspaceArtifactRequest", "contentBase64");
}

std::optional<DeleteWorkspaceFileRequest> decode_delete_workspace_file_request(const Json& value,
                                                                               std::string& reason) {
  RecordDecoder d(value, "DeleteWorkspaceFileRequest",
                  {"operationId", "workspaceId", "path", "expectedSha256", "permissionMode", "missionGrant"});
  DeleteWorkspaceFileRequest r;
  // An absent id becomes the empty string instead of a decoding failure, so later code sees "" and
  // not a missing value.
  r.operation_id = d.optional_string("operationId").value_or("");
  r.workspace_id = d.required_string("workspaceId");
  r.path = d.required_string("path");
  // Deleting a file needs the hash to be present, while writes and moves may leave it out. Its
  // form is not examined at this point.
  r.expected_sha256 = d.required_string("expectedSha256");
  r.permission_mode = decode_permission_mode_member(d);
  r.mission_grant = decode_mission_grant_member(d);
  return finished(d, std::move(r), reason);
}

namespace {
// Creation and deletion have the same members and differ only in the record name passed in. No
// expected hash is read, as a directory request has none.
std::optional<WorkspaceDirectoryRequest> decode_directory(const Json& value, std::string& reason,
                                                          std::string_view record) {
  RecordDecoder d(value, record, {"operationId", "workspaceId", "path", "permissionMode", "missionGrant"});
  WorkspaceDirectoryRequest r;
  r.operation_id = d.optional_string("operationId").value_or("");
  r.workspace_id = d.required_string("workspaceId");
  r.path = d.required_string("path");
  r.permission_mode = decode_permission_mode_member(d);
  r.mission_grant = decode_mission_grant_member(d);
  return finished(d, std::move(r), reason);
}
}  // namespace

std::optional<WorkspaceDirectoryRequest> decode_delete_workspace_directory_request(const Json& value,
                                                                                   std::string& reason) {
  return decode_directory(value, reason, "DeleteWorkspaceDirectoryRequest");
}

std::optional<WorkspaceDirectoryRequest> decode_create_workspace_directory_request(const Json& value,
                                                                                   std::string& reason) {
  return decode_directory(value, reason, "CreateWorkspaceDirectoryRequest");
}

std::optional<MoveWorkspacePathRequest> decode_move_workspace_path_request(const Json& value,
                                                                           std::string& reason) {
  RecordDecoder d(value, "MoveWorkspacePathRequest",
                  {"operationId", "workspaceId", "sourcePath", "destinationPath", "kind", "expectedSha256",
                   "permissionMode", "missionGrant"});
  MoveWorkspacePathRequest r;
  r.operation_id = d.optional_string("operationId").value_or("");
  r.workspace_id = d.required_string("workspaceId");
  r.source_path = d.required_string("sourcePath");
  r.destination_path = d.required_string("destinationPath");
  std::string kind = d.required_string("kind");
  // Judged only while nothing has failed so far. If "kind" itself or an earlier member was bad,
  // comparing the text would report an unknown variant on top of the real cause.
  if (!d.failed()) {
    // The match is exact, so "File" or an empty string ends in the failure below.
    if (kind == "file") {
      r.kind = MovePathKind::kFile;
    } else if (kind == "directory") {
      r.kind = MovePathKind::kDirectory;
    } else {
      d.fail("unknown variant `" + kind + "`, expected `file` or `directory`");
    }
  }
  // Optional for both kinds; nothing here ties its presence to whether a file or a directory is
  // moved.
  r.expected_sha256 = d.optional_string("expectedSha256");
  r.permission_mode = decode_permission_mode_member(d);
  r.mission_grant = decode_mission_grant_member(d);
  return finished(d, std::move(r), reason);
}

// Carries no operation id, mode or grant, so a request of this shape cannot name an approval.
std::optional<WorkspacePathRequest> decode_workspace_path_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "WorkspacePathRequest", {"workspaceId", "path"});
  WorkspacePathRequest r;
  r.workspace_id = d.required_string("workspaceId");
  r.path = d.required_string("path");
  return finished(d, std::move(r), reason);
}

}  // namespace zarim
