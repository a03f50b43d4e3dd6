#pragma once
// PermissionMode: carried by every mutation and command request.

#include <optional>
#include <string_view>

namespace zarim {

enum class PermissionMode { kReview = 0, kAsk = 1, kTrusted = 2, kFull = 3 };

// "review", "ask", "trusted", "full".
std::string_view permission_mode_name(PermissionMode mode);
std::optional<PermissionMode> parse_permission_mode(std::string_view text);

}  // namespace zarim
