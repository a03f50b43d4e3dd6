#pragma once
// What every file mutation plan is named and checked by: the action digest
// that binds a preview, its dialog and its receipt to one exact change, the
// expected-content hash a destructive change must name, and the path check
// the structural plans share.

#include <initializer_list>
#include <string>
#include <string_view>

#include "desktop/src/lib/result.h"

namespace zarim {

inline constexpr std::string_view kWriteActionLabel = "zarim-write-v1";
inline constexpr std::string_view kArtifactImportActionLabel = "zarim-artifact-import-v1";
inline constexpr std::string_view kCreateDirectoryActionLabel = "zarim-create-directory-v1";
inline constexpr std::string_view kDeleteFileActionLabel = "zarim-delete-file-v1";
inline constexpr std::string_view kDeleteEmptyDirectoryActionLabel = "zarim-delete-empty-directory-v1";
inline constexpr std::string_view kMovePathActionLabel = "zarim-move-path-v1";

// Lowercase hex SHA-256 of: label, 0x00, workspace id, then 0x00 and the text
// of each field in order (nothing after the last field).
std::string action_digest(std::string_view label, std::string_view workspace_id,
                          std::initializer_list<std::string_view> fields);

// For operations that destroy a regular file's content: trimmed, then 64 hex
// digits, returned lowercased.
//   "expected_hash_required" (absent or blank), "invalid_expected_hash"
Result<std::string> parse_expected_sha256(const std::optional<std::string>& value);

// The write commands' stricter form: no trimming.
//   "invalid_expected_hash"
Result<std::string> parse_write_expected_sha256(std::string_view value);

// validate_relative_path (empty refused), the sensitive-path policy, then the
// path's text (components joined by "/").
Result<std::string> resolve_safe_path_text(std::string_view path);

// "permission_mode_blocked" with the given message.
ApiError permission_mode_blocked_error(std::string_view message);
inline constexpr std::string_view kReviewBlocksFileMutations = "Review mode does not allow file mutations.";
inline constexpr std::string_view kReviewBlocksFilesystemMutations =
    "Review mode does not allow filesystem mutations.";

}  // namespace zarim
