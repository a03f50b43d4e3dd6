/*
 * Turns a request to delete a file, delete an empty directory, create a directory or move a path
 * into a plan, or into the error that refuses it, without changing anything on disk. A planner
 * first checks the session, the mode and the text of the request, then takes the workspace guard
 * and looks at the real objects. It records their identities and closes with a digest over the
 * workspace id and the planned fields. The dialog functions take a finished plan and write the
 * text the user is asked to approve, including that digest.
 */
#include "desktop/src/file_mutations/structural_plans.h"

#include "desktop/src/file_mutations/action_digest.h"
#include "desktop/src/fs_mutation/isolated_delete.h"
#include "desktop/src/fs_mutation/mutation_checks.h"
#include "desktop/src/fs_mutation/pinned_rename.h"
#include "desktop/src/security/dialog_field.h"
#include "desktop/src/workspace_fs/anchored_directory.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {
namespace {

// The checks every structural plan starts with.
Status check_session_and_mode(const WorkspaceSession& session, PermissionMode mode) {
  // Activity is tested before the mode, so a closed session in review mode reports that it is not
  // active. Both tests come before any path is parsed or file opened.
  if (!session.active->load(std::memory_order_acquire)) return workspace_not_active_error();
  if (mode == PermissionMode::kReview) return permission_mode_blocked_error(kReviewBlocksFilesystemMutations);
  return ok_status();
}

// Returns an owning string, so it can be joined with + in the dialog texts. In the digest calls
// the temporary lives until the end of the full expression, which covers the call.
std::string mode_text(PermissionMode mode) { return std::string(permission_mode_name(mode)); }

// The destination of a move may not even look like it leaves the workspace.
bool looks_outside_workspace(std::string_view text) {
  // Empty text is left for validate_relative_path to judge. The size tests below keep the index 1
  // in range for one-character names.
  if (text.empty()) return false;
  if (text[0] == '/') return true;
  if (text.size() >= 2 && text[0] == '\\' && text[1] == '\\') return true;
  // Any character before the colon counts, not only a drive letter: "C:x" and "1:x" are both
  // treated as outside.
  return text.size() >= 2 && text[1] == ':';
}

// Compares whole components, not characters. With the prefix "d", the path "d/sub/d" matches,
// while "src-old" does not match "src" because the first components differ. Equal paths match as
// well, so a caller that wants true descendants must rule out equality first.
bool starts_with_components(const RelativePath& path, const RelativePath& prefix) {
  if (path.components.size() < prefix.components.size()) return false;
  for (std::size_t i = 0; i < prefix.components.size(); ++i) {
    if (path.components[i] != prefix.components[i]) return false;
  }
  return true;
}

}  // namespace

// Opens the file once and takes both the hash and the identity from that handle. The two therefore
// describe the same object, even if the name is pointed at another file in the meantime.
Result<FileDeletionPlan> plan_file_deletion(const WorkspaceSession& session, const DeleteWorkspaceFileRequest& request) {
  ZARIM_TRY(check_session_and_mode(session, request.permission_mode));
  FileDeletionPlan plan;
  plan.mode = request.permission_mode;
  ZARIM_ASSIGN_OR_RETURN(plan.path, resolve_safe_path_text(request.path));
  ZARIM_ASSIGN_OR_RETURN(plan.expected_sha256, parse_expected_sha256(request.expected_sha256));
  // The guard is not used by name again, but it has to stay in scope until the return, so that
  // resolving, opening and reading happen while it is held.
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(session));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget target, resolve_workspace_file_target(session, plan.path, false));
  ZARIM_ASSIGN_OR_RETURN(UniqueFd file, open_workspace_file_nofollow(target));
  ZARIM_ASSIGN_OR_RETURN(std::string actual, check_expected_sha256(file.get()));
  // The error carries the hash that was found, so the caller can see what the file contains now.
  if (actual != plan.expected_sha256) return file_changed_error(std::move(actual));
  ZARIM_ASSIGN_OR_RETURN(plan.source_identity, file_identity_of_handle(file.get()));
  // The order of the fields is part of the digest. Changing it, or leaving one out, gives a
  // different value for the same action.
  plan.action_sha256 = action_digest(kDeleteFileActionLabel, session.info.id,
                                     {plan.path, plan.expected_sha256, plan.source_identity, mode_text(plan.mode)});
  return plan;
}

Result<EmptyDirectoryDeletionPlan> plan_empty_directory_deletion(const WorkspaceSession& session,
                                                                 const WorkspaceDirectoryRequest& request) {
  ZARIM_TRY(check_session_and_mode(session, request.permission_mode));
  EmptyDirectoryDeletionPlan plan;
  plan.mode = request.permission_mode;
  ZARIM_ASSIGN_OR_RETURN(plan.path, resolve_safe_path_text(request.path));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(session));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget target, resolve_workspace_file_target(session, plan.path, false));
  ZARIM_ASSIGN_OR_RETURN(UniqueFd directory, open_mutation_directory(target));
  ZARIM_ASSIGN_OR_RETURN(plan.source_identity, file_identity_of_handle(directory.get()));
  // The emptiness check takes ownership of the descriptor it is given, so it gets a clone and the
  // handle that supplied the identity stays open.
  ZARIM_ASSIGN_OR_RETURN(UniqueFd listing, clone_directory_handle(directory.get()));
  ZARIM_ASSIGN_OR_RETURN(bool empty, ensure_directory_empty(std::move(listing)));
  if (!empty) {
    return new_api_error("directory_not_empty",
                         "Only an empty directory can be deleted; recursive deletion is not available.");
  }
  // A directory has no content hash, so its identity and path alone stand for the object.
  plan.action_sha256 = action_digest(kDeleteEmptyDirectoryActionLabel, session.info.id,
                                     {plan.path, plan.source_identity, mode_text(plan.mode)});
  return plan;
}

Result<DirectoryCreationPlan> plan_directory_creation(const WorkspaceSession& session,
                                                      const WorkspaceDirectoryRequest& request) {
  ZARIM_TRY(check_session_and_mode(session, request.permission_mode));
  DirectoryCreationPlan plan;
  plan.mode = request.permission_mode;
  ZARIM_ASSIGN_OR_RETURN(plan.path, resolve_safe_path_text(request.path));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(session));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget target, resolve_workspace_file_target(session, plan.path, false));
  ZARIM_TRY(ensure_destination_absent(target));
  // The new directory does not exist yet, so the plan pins its parent. For "out/new" that is the
  // identity of "out", and the later check can notice if another directory has taken its place.
  ZARIM_ASSIGN_OR_RETURN(plan.parent_identity, file_identity_of_handle(target.directory.fd()));
  plan.action_sha256 = action_digest(kCreateDirectoryActionLabel, session.info.id,
                                     {plan.path, plan.parent_identity, mode_text(plan.mode)});
  return plan;
}

// Decides as much as possible from the text before it takes the guard. When several things are
// wrong, the order of the checks settles which error the caller sees.
Result<MovePlan> plan_workspace_move(const WorkspaceSession& session, const MoveWorkspacePathRequest& request) {
  ZARIM_TRY(check_session_and_mode(session, request.permission_mode));
  ZARIM_ASSIGN_OR_RETURN(RelativePath source, validate_relative_path(request.source_path, false));
  // Has to run before validate_relative_path, which reports an absolute path with an error of its
  // own. "/tmp/x" as destination should be named as a move out of the workspace.
  if (looks_outside_workspace(request.destination_path)) {
    return new_api_error("cross_workspace_move_rejected",
                         "The destination must be a relative path inside the same active workspace.");
  }
  ZARIM_ASSIGN_OR_RETURN(RelativePath destination, validate_relative_path(request.destination_path, false));
  if (is_sensitive_path(source) || is_sensitive_path(destination)) return sensitive_path_rejected_error();
  // Compares the parsed paths, so "./f.txt" and "f.txt" are the same. It also comes before the
  // descendant test, which would match equal paths too.
  if (source == destination) {
    return new_api_error("source_equals_destination", "Source and destination must be different workspace paths.");
  }
  if (request.kind == MovePathKind::kDirectory && starts_with_components(destination, source)) {
    return new_api_error("move_into_descendant_rejected", "A directory cannot be moved into one of its own descendants.");
  }
  MovePlan plan;
  plan.kind = request.kind;
  plan.mode = request.permission_mode;
  plan.source_path = relative_path_text(source);
  plan.destination_path = relative_path_text(destination);
  if (request.kind == MovePathKind::kDirectory) {
    // Tests whether a hash is present, not what it says: even a blank one is refused for a
    // directory.
    if (request.expected_sha256) {
      return new_api_error("unexpected_expected_hash", "expectedSha256 is accepted only for regular-file moves.");
    }
  } else {
    ZARIM_ASSIGN_OR_RETURN(plan.expected_sha256, parse_expected_sha256(request.expected_sha256));
  }

  ZARIM_ASSIGN_OR_RETURN(WorkspaceRootGuard guard, lock_active_workspace_to_read(session));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget source_target,
                         resolve_workspace_file_target(session, plan.source_path, false));
  ZARIM_ASSIGN_OR_RETURN(WorkspaceFileTarget destination_target,
                         resolve_workspace_file_target(session, plan.destination_path, false));
  // The destination is checked before the source is opened, so a name already in use is reported
  // without hashing the source file.
  ZARIM_TRY(ensure_destination_absent(destination_target));
  ZARIM_ASSIGN_OR_RETURN(plan.destination_parent_identity, file_identity_of_handle(destination_target.directory.fd()));
  if (request.kind == MovePathKind::kDirectory) {
    ZARIM_ASSIGN_OR_RETURN(UniqueFd directory, open_mutation_directory(source_target));
    ZARIM_ASSIGN_OR_RETURN(plan.source_identity, file_identity_of_handle(directory.get()));
  } else {
    ZARIM_ASSIGN_OR_RETURN(UniqueFd file, open_workspace_file_nofollow(source_target));
    ZARIM_ASSIGN_OR_RETURN(std::string actual, check_expected_sha256(file.get()));
    // The optional is filled here, because the file branch above either parsed a hash or returned
    // an error.
    if (actual != *plan.expected_sha256) return file_changed_error(std::move(actual));
    ZARIM_ASSIGN_OR_RETURN(plan.source_identity, file_identity_of_handle(file.get()));
  }
  // For a directory a fixed word takes the place of the hash, so both kinds have seven fields in
  // the same positions. The explicit string_view gives the two arms of the choice a common type
  // without copying the hash.
  plan.action_sha256 =
      action_digest(kMovePathActionLabel, session.info.id,
                    {plan.source_path, plan.destination_path, move_path_kind_name(plan.kind),
                     plan.expected_sha256 ? std::string_view(*plan.expected_sha256) : "directory-identity",
                     plan.source_identity, plan.destination_parent_identity, mode_text(plan.mode)});
  return plan;
}

// Only the workspace name and the path go through render_dialog_field, since they are free text
// that ends up between the fixed lines. The ids, hashes and mode are inserted as they are.
std::string file_deletion_dialog_body(const FileDeletionPlan& plan, const WorkspaceInfo& workspace) {
  return "A destructive local file action was requested.\n\n"
         "Operation: delete one regular file (never recursive)\n"
         "Mode: " + mode_text(plan.mode) +
         "\nWorkspace: " + render_dialog_field(workspace.name) +
         "\nWorkspace generation: " + workspace.id +
         "\nPath: " + render_dialog_field(plan.path) +
         "\nExpected SHA-256: " + plan.expected_sha256 +
         "\nSource identity: " + plan.source_identity +
         "\nAction SHA-256: " + plan.action_sha256 +
         "\n\nThe exact identity and content hash will be checked again after approval. Delete this exact file?";
}

// Has no line for a hash, and its closing question promises a second look at identity and
// emptiness instead.
std::string empty_directory_deletion_dialog_body(const EmptyDirectoryDeletionPlan& plan,
                                                 const WorkspaceInfo& workspace) {
  return "A destructive local directory action was requested.\n\n"
         "Operation: delete one EMPTY directory (recursive deletion is unavailable)\n"
         "Mode: " + mode_text(plan.mode) +
         "\nWorkspace: " + render_dialog_field(workspace.name) +
         "\nWorkspace generation: " + workspace.id +
         "\nPath: " + render_dialog_field(plan.path) +
         "\nSource identity: " + plan.source_identity +
         "\nAction SHA-256: " + plan.action_sha256 +
         "\n\nIdentity and emptiness will be checked again after approval. Delete this exact empty directory?";
}

// Shows the identity of the parent, as there is no source object to name.
std::string directory_creation_dialog_body(const DirectoryCreationPlan& plan, const WorkspaceInfo& workspace) {
  return "A local directory creation was requested.\n\n"
         "Operation: create one directory (parents must already exist)\n"
         "Mode: " + mode_text(plan.mode) +
         "\nWorkspace: " + render_dialog_field(workspace.name) +
         "\nWorkspace generation: " + workspace.id +
         "\nPath: " + render_dialog_field(plan.path) +
         "\nParent identity: " + plan.parent_identity +
         "\nAction SHA-256: " + plan.action_sha256 +
         "\n\nThe parent identity and empty destination will be checked again after approval. "
         "Allow this exact create-only action?";
}

// One text serves both kinds. A directory shows "not applicable" as its hash, while the digest
// uses a different fixed word for the same case; only the digest's word affects the result.
std::string move_dialog_body(const MovePlan& plan, const WorkspaceInfo& workspace) {
  return "A local rename/move was requested.\n\n"
         "Operation: move one " + std::string(plan.kind == MovePathKind::kFile ? "regular file" : "directory") +
         " inside the same workspace (overwrite is forbidden)\n"
         "Mode: " + mode_text(plan.mode) +
         "\nWorkspace: " + render_dialog_field(workspace.name) +
         "\nWorkspace generation: " + workspace.id +
         "\nSource: " + render_dialog_field(plan.source_path) +
         "\nDestination: " + render_dialog_field(plan.destination_path) +
         "\nExpected SHA-256: " + plan.expected_sha256.value_or("not applicable") +
         "\nSource identity: " + plan.source_identity +
         "\nDestination parent identity: " + plan.destination_parent_identity +
         "\nAction SHA-256: " + plan.action_sha256 +
         "\n\nThe source identity, optional content hash, destination parent identity, and empty destination "
         "will be checked again after approval. Move this exact object?";
}

}  // namespace zarim
