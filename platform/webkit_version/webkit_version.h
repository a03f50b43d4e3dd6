#pragma once
// The WebKitGTK version as the runtime library reports it, checked against
// the one text rule that the runner's probe report and the application's
// foundation status share.

#include <optional>
#include <string>
#include <string_view>

namespace zarim {

// The version text when it is 1..64 bytes of ASCII letters, digits, blank,
// "(", ")", "-", "." and "_" with at least one digit; nullopt otherwise.
std::optional<std::string> checked_webkit_version(std::string_view text);

// "<major>.<minor>.<micro>" of the WebKitGTK library loaded in this process,
// checked as above.
std::optional<std::string> read_webkit_version();

}  // namespace zarim
