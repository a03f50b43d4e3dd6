#pragma once
// Whole-file writes: the plan of write_workspace_file, apply_full_file_change
// and import_workspace_artifact, and the write approval dialog's text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/state/permission_mode.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

inline constexpr std::uint64_t kMaxTextWriteBytes = 8'388'608;
inline constexpr std::uint64_t kMaxArtifactImportBytes = 104'857'600;
// 104,857,600 * 4 / 3 + 8: the longest Base64 text an import decodes.
inline constexpr std::uint64_t kMaxArtifactImportBase64Bytes = 139'810'141;

struct FileWritePlan {
  std::string path;
  std::string content_sha256;
  std::string action_sha256;
  std::string content;
  std::optional<std::string> expected_sha256;  // lowercase
  std::uint64_t byte_limit = 0;
  bool create_parent_directories = false;
  PermissionMode mode = PermissionMode::kAsk;
};

struct FileWriteLimits {
  std::uint64_t byte_limit;
  std::string_view too_large_code;
  std::string_view too_large_message;
  std::string_view label;
  bool scan_for_secrets;
};

FileWriteLimits text_write_limits();
FileWriteLimits artifact_import_limits();

// The checks in order: active session, review mode, size, credential scan
// (text only), path, sensitive path, expectedSha256 (no trimming); then the
// digests.
Result<FileWritePlan> prepare_file_write(const WorkspaceSession& session, std::string_view path,
                                         std::string content, PermissionMode mode,
                                         const std::optional<std::string>& expected_sha256,
                                         bool create_parent_directories, const FileWriteLimits& limits);

// An import's payload: bounded before decoding, then strict Base64.
//   "artifact_import_too_large" {"maxBytes"}, "artifact_import_invalid_base64"
Result<std::string> decode_artifact_payload(std::string_view content_base64);

// The body of the write approval dialog; untrusted values rendered as dialog fields.
std::string file_write_dialog_body(const FileWritePlan& plan, std::string_view workspace_name);

}  // namespace zarim
