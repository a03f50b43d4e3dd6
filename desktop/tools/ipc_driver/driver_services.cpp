#include "desktop/tools/ipc_driver/driver_services.h"

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/browser/packaged_runner_launch.h"
#include "desktop/src/git/git_config_identity.h"
#include "desktop/src/git/git_executable.h"
#include "desktop/src/updates/updater.h"
#include "platform/link_opener/recording_link_opener.h"
#include "platform/sandbox/sandbox_launcher.h"

namespace zarim {

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The built-in updater settings, changed by ZARIM_DRIVER_UPDATE_* variables.
// The driver installs into no directory unless one is given: never over its
// own build.
UpdaterSettings driver_updater_settings() {
  UpdaterSettings s = default_updater_settings();
  s.program_dir.reset();
  if (auto v = env("ZARIM_DRIVER_UPDATE_ENDPOINT")) s.endpoint = *v;
  if (auto v = env("ZARIM_DRIVER_UPDATE_PUBLIC_KEY")) s.public_key = *v;
  if (auto v = env("ZARIM_DRIVER_UPDATE_TRUST_ANCHOR")) s.trust_anchor_file = *v;
  if (auto v = env("ZARIM_DRIVER_UPDATE_PROGRAM_DIR")) s.program_dir = *v;
  if (auto v = env("ZARIM_DRIVER_UPDATE_MAX_ARTIFACT_BYTES")) s.max_artifact_bytes = strtoull(v->c_str(), nullptr, 10);
  return s;
}

}  // namespace

void install_driver_services(AppHandle& app, const std::shared_ptr<RestartRequest>& restart) {
  app.platform->updater = std::make_shared<UpdaterService>(driver_updater_settings(), restart->restarter());

  // Links are recorded, never opened; ZARIM_DRIVER_LINK_OPEN_FAILS=1 makes every
  // opening fail after it is recorded.
  const char* fails = getenv("ZARIM_DRIVER_LINK_OPEN_FAILS");
  app.platform->link_opener =
      std::make_shared<RecordingLinkOpener>(fails != nullptr && std::string_view(fails) == "1");

  // The sandbox launcher, checked as the application checks its own (owned by
  // root, not group- or other-writable, executable); none unless named.
  if (auto launcher = env("ZARIM_DRIVER_SANDBOX_LAUNCHER")) {
    app.platform->sandbox_launcher = std::make_shared<const SandboxLauncher>(std::filesystem::path(*launcher));
  }
  app.state.browser_sessions->launch = packaged_runner_launch_settings(app.platform->sandbox_launcher);
  app.platform->git_executable = std::make_shared<GitExecutable>();
  app.platform->git_unreadable_configs = std::make_shared<GitUnreadableConfigs>();
}

std::vector<std::string> take_opened_links(AppHandle& app) {
  auto recorder = std::dynamic_pointer_cast<RecordingLinkOpener>(app.platform->link_opener);
  return recorder ? recorder->take_opened() : std::vector<std::string>{};
}

}  // namespace zarim
