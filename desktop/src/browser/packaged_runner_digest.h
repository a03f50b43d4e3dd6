#pragma once

#include <string_view>

namespace zarim {

// The SHA-256 (64 lowercase hex digits) of the zarim-browser-runner this
// build signed and placed beside the application; the launch's file check
// compares the runner it finds with it.
std::string_view packaged_runner_sha256_hex();

}  // namespace zarim
