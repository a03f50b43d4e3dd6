#include "desktop/src/file_mutations/file_write.h"

#include "desktop/src/file_mutations/action_digest.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/security/dialog_field.h"
#include "desktop/src/security/secret_pattern.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {

FileWriteLimits text_write_limits() {
  return {kMaxTextWriteBytes, "write_too_large", "Full-file writes are limited to 8 MiB in this foundation build.",
          kWriteActionLabel, true};
}

FileWriteLimits artifact_import_limits() {
  return {kMaxArtifactImportBytes, "artifact_import_too_large", "Generated artifact imports are limited to 100 MiB.",
          kArtifactImportActionLabel, false};
}

Result<FileWritePlan> prepare_file_write(const WorkspaceSession& session, std::string_view path,
                                         std::string content, PermissionMode mode,
                                         const std::optional<std::string>& expected_sha256,
                                         bool create_parent_directories, const FileWriteLimits& limits) {
  if (!session.active->load(std::memory_order_acquire)) return workspace_not_active_error();
  if (mode == PermissionMode::kReview) return permission_mode_blocked_error(kReviewBlocksFileMutations);
  if (content.empty() || content.size() > limits.byte_limit) {
    return api_error_with_details(limits.too_large_code, limits.too_large_message,
                                  Json{{"bytes", content.size()}, {"maxBytes", limits.byte_limit}});
  }
  if (limits.scan_for_secrets && contains_secret(content)) {
    return new_api_error("secret_content_rejected",
                         "The proposed file content appears to contain a credential or private key.");
  }
  ZARIM_ASSIGN_OR_RETURN(RelativePath validated, validate_relative_path(path, false));
  if (is_sensitive_path(validated)) return sensitive_path_rejected_error();
  std::optional<std::string> expected;
  if (expected_sha256) {
    ZARIM_ASSIGN_OR_RETURN(expected, parse_write_expected_sha256(*expected_sha256));
  }

  FileWritePlan plan;
  plan.path = relative_path_text(validated);
  plan.content_sha256 = sha256_hex(content);
  plan.action_sha256 = action_digest(limits.label, session.info.id,
                                     {plan.path, plan.content_sha256, expected ? *expected : "create-only",
                                      create_parent_directories ? "true" : "false", permission_mode_name(mode)});
  plan.content = std::move(content);
  plan.expected_sha256 = std::move(expected);
  plan.byte_limit = limits.byte_limit;
  plan.create_parent_directories = create_parent_directories;
  plan.mode = mode;
  return plan;
}

Result<std::string> decode_artifact_payload(std::string_view content_base64) {
  const FileWriteLimits limits = artifact_import_limits();
  if (content_base64.size() > kMaxArtifactImportBase64Bytes) {
    return api_error_with_details(limits.too_large_code, limits.too_large_message,
                                  Json{{"maxBytes", kMaxArtifactImportBytes}});
  }
  std::optional<Bytes> decoded = base64_decode(content_base64);
  if (!decoded) return new_api_error("artifact_import_invalid_base64", "The generated artifact payload is invalid.");
  return std::string(decoded->begin(), decoded->end());
}

std::string file_write_dialog_body(const FileWritePlan& plan, std::string_view workspace_name) {
  std::string body = "A local file change was requested.\n\nOperation: ";
  body += plan.expected_sha256 ? "Replace an existing file with compare-and-swap"
                               : "Create a new file (replacement is not allowed)";
  body += "\nMode: ";
  body += permission_mode_name(plan.mode);
  body += "\nWorkspace: " + render_dialog_field(workspace_name);
  body += "\nPath: " + render_dialog_field(plan.path);
  body += "\nBytes: " + std::to_string(plan.content.size());
  body += "\nNew content SHA-256: " + plan.content_sha256;
  body += "\nExpected current SHA-256: " + (plan.expected_sha256 ? *plan.expected_sha256 : "not supplied");
  body += "\nAction SHA-256: " + plan.action_sha256;
  body += "\n\nAllow this exact change?";
  return body;
}

}  // namespace zarim
