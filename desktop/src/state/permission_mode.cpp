/*
 * Converts permission modes to their lowercase names and back, by exact match.
 */
#include "desktop/src/state/permission_mode.h"

namespace zarim {

std::string_view permission_mode_name(PermissionMode mode) {
  switch (mode) {
    case PermissionMode::kReview: return "review";
    case PermissionMode::kAsk: return "ask";
    case PermissionMode::kTrusted: return "trusted";
    case PermissionMode::kFull: return "full";
  }
  // Reached only by a value outside the four enumerators, such as a cast integer.
  return "review";
}

std::optional<PermissionMode> parse_permission_mode(std::string_view text) {
  if (text == "review") return PermissionMode::kReview;
  if (text == "ask") return PermissionMode::kAsk;
  if (text == "trusted") return PermissionMode::kTrusted;
  if (text == "full") return PermissionMode::kFull;
  // Unknown, empty or differently cased text gives no mode, not a default one.
  return std::nullopt;
}

}  // namespace zarim
