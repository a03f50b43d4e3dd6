#pragma once
// What the runner proves to itself before it serves: that it is the signed
// runner, that the application's launcher is the trusted one, and that it runs
// in the sandbox the application built for it. Also the WebKit version it
// would render with. Each check answers pass or fail; the caller maps a
// failure to its code.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/webkit_version/webkit_version.h"

namespace zarim::browser_runner {

// The own executable's path from /proc/self/exe; nullopt unless absolute.
std::optional<std::string> own_executable_path();

// The detached signature beside the own executable verifies under the key
// compiled into this build.
bool verify_own_code_signature();

// zarim-sandbox-exec beside the own executable, examined without following a
// link: a regular file owned by root, neither group- nor other-writable.
bool launcher_trusted();
bool launcher_file_trusted(const std::string& path);

// "ZARIM_BROWSER_SUPERVISED" and then "ZARIM_BROWSER_SANDBOXED" are each
// exactly "1".
using GetEnv = std::function<const char*(const char*)>;
bool environment_gate_passes(const GetEnv& getenv);

// HOME is absolute and its last normal component is valid UTF-8, at least 22
// bytes, and begins with "zarim-browser-sandbox-". Not resolved.
bool home_gate_passes(const char* home);

// HOME/runtime-proof may be written (effective ids) and "/tmp" may not: under
// the launcher only the sandbox directory is writable, while unconfined every
// user may write "/tmp".
bool sandbox_self_test_passes(std::string_view home);

// The WebKit version text rule and WebKitGTK's own version ("2.50.6"), shared
// with the application's foundation status.
using ::zarim::checked_webkit_version;
using ::zarim::read_webkit_version;

}  // namespace zarim::browser_runner
