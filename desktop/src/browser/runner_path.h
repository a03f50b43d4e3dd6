#pragma once

#include <filesystem>
#include <optional>

namespace zarim {

// "<directory of the running executable>/zarim-browser-runner"; nullopt when
// the executable's path cannot be found or has no parent. Checks nothing.
std::optional<std::filesystem::path> packaged_runner_path();

}  // namespace zarim
