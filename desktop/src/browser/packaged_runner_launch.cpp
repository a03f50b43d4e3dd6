/*
 * Fills one settings object for a runner launch and returns it as shared and const, so a later
 * change of the environment does not reach it.
 */
#include "desktop/src/browser/packaged_runner_launch.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/src/browser/packaged_runner_digest.h"

namespace zarim {

namespace {

// A variable set to nothing counts as unset: DISPLAY="" gives nullopt. The value is copied because
// a later setenv may invalidate getenv's pointer.
std::optional<std::string> environment_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

}  // namespace

std::shared_ptr<const RunnerLaunchSettings> packaged_runner_launch_settings(
    std::shared_ptr<const SandboxLauncher> launcher) {
  auto settings = std::make_shared<RunnerLaunchSettings>();
  settings->launcher = std::move(launcher);
  settings->expected_digest_hex = std::string(packaged_runner_sha256_hex());
  settings->signing_key = configured_runner_signing_key();
  settings->tmpdir = environment_value("TMPDIR");
  settings->display = environment_value("DISPLAY");
  return settings;
}

}  // namespace zarim
