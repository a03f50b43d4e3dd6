#pragma once
// The signed self-updater: its settings, the process's updater service (the
// "updater plugin": settings, the restart-pending flag, the restarter), and
// the per-call updater that checks the manifest and installs a release.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/lib/result.h"
#include "desktop/src/updates/https_fetch.h"
#include "desktop/src/updates/minisign.h"
#include "desktop/src/updates/release_manifest.h"
#include "desktop/src/updates/safe_extract.h"
#include "desktop/src/updates/semver.h"

namespace zarim {

struct UpdaterSettings {
  std::string endpoint;        // the manifest URL, before the target is added
  std::string public_key;      // Base64 of the minisign public-key file
  std::string target;          // the build's own target, e.g. "linux-x86_64"
  std::string current_version;
  // The installed program directory and its main executable's name; without
  // a directory nothing can be installed.
  std::optional<std::filesystem::path> program_dir;
  std::string main_executable;
  std::optional<std::string> trust_anchor_file;  // PEM; tests only
  std::uint64_t max_manifest_bytes = 1 << 20;
  std::uint64_t max_artifact_bytes = std::uint64_t{512} << 20;
  ExtractLimits extract_limits;
};

// "update_configuration_invalid": the settings cannot make an updater.
ApiError update_configuration_invalid_error();

// The generated configuration's endpoint, key and target, the package
// version, and the running program's directory.
UpdaterSettings default_updater_settings();

class UpdaterService {
 public:
  // Called with the new main executable; asks for the process to end as it
  // does when its window closes, after which that executable replaces it
  // (restart_request.h).
  using Restarter = std::function<void(const std::filesystem::path& executable)>;

  UpdaterService(UpdaterSettings settings, Restarter restarter);

  const UpdaterSettings& settings() const { return settings_; }

  void mark_restart_pending() { restart_pending_.store(true, std::memory_order_release); }
  bool take_restart_pending() { return restart_pending_.exchange(false, std::memory_order_acq_rel); }

  // Installs one at a time, so that two installs never exchange directories
  // under each other.
  std::mutex& install_mutex() { return install_mutex_; }

  // Asks for the restart into the installed program; false when there is
  // no program directory or restarter to ask with.
  bool restart();

 private:
  UpdaterSettings settings_;
  Restarter restarter_;
  std::atomic<bool> restart_pending_{false};
  std::mutex install_mutex_;
};

// One call's updater. Its time-out runs from the command's start and covers
// every request it makes. Its errors carry internal codes; the commands
// answer with their own fixed errors.
class Updater {
 public:
  // The offered release, or nullopt when nothing newer is offered for the target.
  Result<std::optional<ReleaseOffer>> check() const;
  // Downloads, verifies the whole artifact, unpacks it and swaps it in.
  Status download_and_install(const ReleaseOffer& offer) const;

  const Semver& current_version() const { return current_; }
  const std::string& manifest_url() const { return manifest_url_; }

 private:
  friend Result<Updater> build_updater(const UpdaterSettings& settings, long timeout_seconds,
                                       std::chrono::steady_clock::time_point started);
  Updater() = default;

  UpdaterSettings settings_;
  std::string manifest_url_;
  MinisignPublicKey key_;
  Semver current_;
  HttpsOptions http_;
  std::chrono::steady_clock::time_point deadline_;

  // The options for the next request: the time left to the millisecond,
  // rounded up so that no request ends before the deadline.
  HttpsOptions request_options() const;
};

// "update_configuration_invalid" when the endpoint, key or version do not
// make an updater. The time-out counts from `started`, the command's start.
Result<Updater> build_updater(const UpdaterSettings& settings, long timeout_seconds,
                              std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now());

}  // namespace zarim
