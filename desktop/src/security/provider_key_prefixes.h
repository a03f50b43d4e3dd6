#pragma once
// The secret-key prefixes of the AI model provider whose keys the secret
// pattern looks for: its plain key form and its project-key form. Header-only
// constants, so that the runner link's whole-text redaction can use the same
// prefixes without linking the pattern engine.

#include <string_view>

namespace zarim {

inline constexpr std::string_view kProviderSecretKeyPrefix = "sk-";
inline constexpr std::string_view kProviderProjectKeyPrefix = "sk_proj-";

}  // namespace zarim
