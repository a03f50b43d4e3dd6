/*
 * Supplies the updater's build target, manifest URL and plugin settings. The target comes from
 * compiler macros, and an unlisted system or processor stops the build instead of yielding a wrong
 * name.
 */
#include "desktop/config/updater_settings.h"

#include "desktop/config/service_origin.h"

namespace zarim::config {

namespace {

#if defined(__linux__)
constexpr std::string_view kTargetOs = "linux";
#elif defined(__APPLE__)
constexpr std::string_view kTargetOs = "darwin";
#else
#error "unsupported operating system for update targets"
#endif

#if defined(__x86_64__)
constexpr std::string_view kTargetArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kTargetArch = "aarch64";
#else
#error "unsupported processor for update targets"
#endif

}  // namespace

std::string_view update_target() {
  // Static because the function returns a view: the joined string has to outlive the call.
  static const std::string target = std::string(kTargetOs) + "-" + std::string(kTargetArch);
  return target;
}

std::string updater_endpoint() {
  return std::string(kServiceOrigin) + std::string(kUpdaterManifestPath);
}

Json updater_plugin_settings() {
  Json settings = Json::object();
  settings["endpoints"] = Json::array({updater_endpoint()});
  settings["pubkey"] = std::string(kUpdatePublicKey);
  return settings;
}

}  // namespace zarim::config
