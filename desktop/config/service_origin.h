#pragma once

#include <string_view>

namespace zarim::config {

// The assistant service's HTTPS origin: scheme, "://" and host, no path and no trailing
// slash. Both content-security policies and the update endpoint are built from this one
// value; change it here only.
inline constexpr std::string_view kServiceOrigin = "https://api.zarim.ai";

}  // namespace zarim::config
