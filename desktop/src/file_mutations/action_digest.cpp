#include "desktop/src/file_mutations/action_digest.h"

#include <optional>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/workspace_fs/relative_path.h"

namespace zarim {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

ApiError invalid_expected_hash_error() {
  return new_api_error("invalid_expected_hash",
                       "expectedSha256 must be a 64-character hexadecimal SHA-256 value.");
}

Result<std::string> lowercase_sha256(std::string_view value) {
  if (value.size() != 64) return invalid_expected_hash_error();
  std::string out(value);
  for (char& c : out) {
    if (!is_hex_digit(c)) return invalid_expected_hash_error();
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string action_digest(std::string_view label, std::string_view workspace_id,
                          std::initializer_list<std::string_view> fields) {
  std::string bytes;
  bytes.append(label);
  bytes.push_back('\0');
  bytes.append(workspace_id);
  for (std::string_view field : fields) {
    bytes.push_back('\0');
    bytes.append(field);
  }
  return sha256_hex(bytes);
}

Result<std::string> parse_expected_sha256(const std::optional<std::string>& value) {
  std::string_view trimmed = value ? trim_unicode_white_space(*value) : std::string_view();
  if (trimmed.empty()) {
    return new_api_error("expected_hash_required",
                         "expectedSha256 is required for destructive regular-file operations.");
  }
  return lowercase_sha256(trimmed);
}

Result<std::string> parse_write_expected_sha256(std::string_view value) { return lowercase_sha256(value); }

Result<std::string> resolve_safe_path_text(std::string_view path) {
  ZARIM_ASSIGN_OR_RETURN(RelativePath validated, validate_relative_path(path, false));
  if (is_sensitive_path(validated)) return sensitive_path_rejected_error();
  return relative_path_text(validated);
}

ApiError permission_mode_blocked_error(std::string_view message) {
  return new_api_error("permission_mode_blocked", message);
}

}  // namespace zarim
