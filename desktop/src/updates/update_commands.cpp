// check_app_update, install_app_update and restart_after_app_update.

#include <openssl/crypto.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/updates/updater.h"

namespace zarim {

namespace {

constexpr long kCheckTimeoutSeconds = 20;
constexpr long kInstallTimeoutSeconds = 180;
constexpr std::size_t kMaxNotesScalars = 4000;
constexpr std::size_t kMaxExpectedVersionBytes = 64;

struct InstallAppUpdateRequest {
  std::string expected_version;
};

std::optional<InstallAppUpdateRequest> decode_install_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "InstallAppUpdateRequest", {"expectedVersion"});
  InstallAppUpdateRequest r{d.required_string("expectedVersion")};
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return r;
}

// Blocking workers outlive the call; OpenSSL's per-thread state (random
// generators, error queues) made by TLS and signature checks is released when
// the updater's work on the worker is done.
struct OpenSslThreadStateRelease {
  ~OpenSslThreadStateRelease() { OPENSSL_thread_stop(); }
};

std::shared_ptr<UpdaterService> updater_of(const Call& call) {
  return call.app.platform ? call.app.platform->updater : nullptr;
}

// The updater's own failure texts stay here: each step answers with its
// fixed error.
Result<Json> run_check(const std::shared_ptr<UpdaterService>& service, std::chrono::steady_clock::time_point started) {
  if (!service) return update_configuration_invalid_error();
  ZARIM_ASSIGN_OR_RETURN(Updater updater, build_updater(service->settings(), kCheckTimeoutSeconds, started));
  auto offer = updater.check();
  if (!offer.ok())
    return new_api_error("update_check_failed", "Zarim Code could not check for a signed update.");
  Json reply = Json::object();
  reply["configured"] = true;
  reply["available"] = offer->has_value();
  reply["currentVersion"] = format_semver(updater.current_version());
  if (const auto& release = *offer) {
    reply["version"] = release->version_text;
    if (release->notes) reply["notes"] = std::string(utf8_prefix_scalars(*release->notes, kMaxNotesScalars));
    if (release->published_at) reply["publishedAt"] = format_release_time(*release->published_at);
  }
  return reply;
}

// The trimmed version, or nullopt when it cannot name a release.
std::optional<std::string> validated_expected_version(const std::string& raw) {
  if (!is_valid_utf8(raw)) return std::nullopt;
  std::string_view trimmed = trim_unicode_white_space(raw);
  if (trimmed.empty() || trimmed.size() > kMaxExpectedVersionBytes) return std::nullopt;
  for (char c : trimmed) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80 || is_unicode_white_space(byte)) return std::nullopt;
  }
  return std::string(trimmed);
}

Result<Json> run_install(const std::shared_ptr<UpdaterService>& service, const std::string& expected,
                         std::chrono::steady_clock::time_point started) {
  if (!service) return update_configuration_invalid_error();
  ZARIM_ASSIGN_OR_RETURN(Updater updater, build_updater(service->settings(), kInstallTimeoutSeconds, started));
  auto offer = updater.check();
  if (!offer.ok())
    return new_api_error("update_check_failed", "Zarim Code could not verify the requested update.");
  if (!offer->has_value())
    return new_api_error("update_not_available", "The requested update is no longer available.");
  const ReleaseOffer& release = **offer;
  // Byte for byte: any other spelling of the version is a different offer.
  if (release.version_text != expected)
    return new_api_error("update_version_changed",
                         "The available update changed. Check for updates again before installing.");
  {
    std::lock_guard lock(service->install_mutex());
    if (!updater.download_and_install(release).ok())
      return new_api_error("update_install_failed", "The signed update could not be downloaded or installed.");
    service->mark_restart_pending();
  }
  Json reply = Json::object();
  reply["installed"] = true;
  reply["version"] = expected;
  reply["restartRequired"] = true;
  return reply;
}

void check_app_update(Call& call) {
  auto service = updater_of(call);
  // The time-out counts from here, not from when a worker takes the call up.
  auto started = std::chrono::steady_clock::now();
  answer_bare(call, call.app.runtime->run_blocking([service, started] {
    OpenSslThreadStateRelease release;
    return run_check(service, started);
  }));
}

void install_app_update(Call& call) {
  auto started = std::chrono::steady_clock::now();
  auto request = decode_request<InstallAppUpdateRequest>(call, &decode_install_request);
  if (!request) return;
  auto expected = validated_expected_version(request->expected_version);
  if (!expected) {
    call.resolver.reject(new_api_error("update_version_invalid", "The requested update version is invalid."));
    return;
  }
  auto service = updater_of(call);
  answer_bare(call, call.app.runtime->run_blocking([service, version = std::move(*expected), started] {
    OpenSslThreadStateRelease release;
    return run_install(service, version, started);
  }));
}

void restart_after_app_update(Call& call) {
  auto service = updater_of(call);
  if (!service || !service->take_restart_pending()) {
    call.resolver.reject(new_api_error("update_restart_not_ready", "No signed update is ready for restart."));
    return;
  }
  // The call is never answered: the process ends and the installed program
  // replaces it. Without a program to restart into, the dropped resolver
  // reports the failure.
  if (service->restart()) call.resolver.leave_unanswered();
}

}  // namespace

void append_update_commands(std::vector<CommandRow>& rows) {
  rows.push_back({"check_app_update", CommandKind::kAsync, &check_app_update});
  rows.push_back({"install_app_update", CommandKind::kAsync, &install_app_update});
  rows.push_back({"restart_after_app_update", CommandKind::kSync, &restart_after_app_update});
}

}  // namespace zarim
