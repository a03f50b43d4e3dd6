/*
 * Turns updater settings into a per-call updater that asks for a newer release and installs it.
 * build_updater checks the configuration and fixes one deadline, which the manifest request and
 * the download then share through request_options. An install works in a staging area, where the
 * artifact is downloaded, verified, unpacked and inspected in that order. The exchange with the
 * installed program comes last, so a failure in an earlier step returns before it. Restarting is
 * separate: the service only hands the new executable's path to its restarter.
 */
#include "desktop/src/updates/updater.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "desktop/config/app_identity.h"
#include "desktop/config/updater_settings.h"
#include "desktop/src/external_links/percent_encoding.h"
#include "desktop/src/external_links/whatwg_url.h"
#include "desktop/src/updates/program_install.h"

namespace zarim {

namespace {

ApiError http_status_error(long status) {
  return api_error_from_message("update_fetch_failed", "HTTP status " + std::to_string(status));
}

}  // namespace

ApiError update_configuration_invalid_error() {
  return new_api_error("update_configuration_invalid", "The signed updater configuration is invalid.");
}

UpdaterSettings default_updater_settings() {
  UpdaterSettings s;
  s.endpoint = config::updater_endpoint();
  s.public_key = std::string(config::kUpdatePublicKey);
  s.target = std::string(config::update_target());
  s.current_version = std::string(config::kPackageInfo.version);
  s.program_dir = running_program_directory();
  s.main_executable = std::string(config::kPackageInfo.program_name);
  return s;
}

UpdaterService::UpdaterService(UpdaterSettings settings, Restarter restarter)
    : settings_(std::move(settings)), restarter_(std::move(restarter)) {}

// True means only that the restarter was called, not that the process has already been replaced.
bool UpdaterService::restart() {
  if (!settings_.program_dir || !restarter_) return false;
  restarter_(*settings_.program_dir / settings_.main_executable);
  return true;
}

Result<Updater> build_updater(const UpdaterSettings& settings, long timeout_seconds,
                              std::chrono::steady_clock::time_point started) {
  auto endpoint = url::parse_url(settings.endpoint);
  if (!endpoint || endpoint->scheme != "https" || settings.target.empty() || timeout_seconds <= 0)
    return update_configuration_invalid_error();
  std::string pair = url::serialize_form_urlencoded({{"target", settings.target}});
  // A query already in the endpoint is kept: channel=preview becomes
  // channel=preview&target=linux-x86_64. A missing or empty one is replaced by the pair alone,
  // without a stray ampersand.
  endpoint->query = endpoint->query && !endpoint->query->empty() ? *endpoint->query + "&" + pair : pair;

  auto key = decode_minisign_public_key(settings.public_key);
  auto current = parse_semver(settings.current_version);
  if (!key.ok() || !current) return update_configuration_invalid_error();

  Updater updater;
  updater.settings_ = settings;
  // The flag leaves out the fragment, so an endpoint ending in #x gives a manifest URL without it.
  updater.manifest_url_ = url::serialize_url(*endpoint, true);
  updater.key_ = *key;
  updater.current_ = *current;
  updater.http_.timeout = std::chrono::seconds(timeout_seconds);
  // Time spent before this point counts: with a time-out of 20 seconds and a start 15 seconds ago,
  // 5 seconds remain.
  updater.deadline_ = started + updater.http_.timeout;
  updater.http_.trust_anchor_file = settings.trust_anchor_file;
  updater.http_.user_agent = std::string(config::kPackageInfo.program_name) + "/" + format_semver(*current);
  return updater;
}

HttpsOptions Updater::request_options() const {
  HttpsOptions options = http_;
  // Worked out anew for each request, so a download gets only what the check left over: after 5 of
  // 180 seconds, 175 remain. Rounding up turns 0.4 ms into 1 ms rather than 0.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // None left (or less than nothing) fails the request unsent.
  options.timeout = std::clamp(left, std::chrono::milliseconds(0), http_.timeout);
  return options;
}

Result<std::optional<ReleaseOffer>> Updater::check() const {
  ZARIM_ASSIGN_OR_RETURN(HttpsResponse response,
                         https_fetch(manifest_url_, request_options(), settings_.max_manifest_bytes));
  // No content is a successful answer that offers nothing, so callers must test the optional as
  // well as the result.
  if (response.status == 204) return std::optional<ReleaseOffer>();
  if (response.status != 200) return http_status_error(response.status);
  return read_release_manifest(response.body, current_, settings_.target);
}

Status Updater::download_and_install(const ReleaseOffer& offer) const {
  if (!settings_.program_dir)
    return api_error_from_message("update_install_io", "the program directory is not known");
  ZARIM_ASSIGN_OR_RETURN(StagingArea staging, StagingArea::create(*settings_.program_dir));
  // Verification and unpacking below both use this descriptor, so they work on the same open file
  // and do not look it up by name again.
  ZARIM_ASSIGN_OR_RETURN(UniqueFd artifact, staging.create_file("artifact.tar.gz"));
  ZARIM_ASSIGN_OR_RETURN(HttpsResponse response,
                         https_fetch_to_fd(offer.artifact_url, request_options(), settings_.max_artifact_bytes,
                                           artifact.get()));
  // An error page's body may already be in the staged file, so the status has to be checked before
  // the file is treated as an artifact.
  if (response.status != 200) return http_status_error(response.status);
  // The whole artifact is verified before a single entry is unpacked.
  ZARIM_TRY(verify_artifact(artifact.get(), key_, offer.signature, offer.version_text, settings_.target));
  ZARIM_ASSIGN_OR_RETURN(UniqueFd unpacked, staging.create_directory("program"));
  ZARIM_TRY(extract_tar_gz(artifact.get(), unpacked.get(), settings_.extract_limits));
  struct stat st;
  // Checked before the exchange, since a restart needs this file. Symbolic links are not followed,
  // so a link named like the executable is refused even if its target could run. Mode 0644 fails
  // the owner-execute test and 0755 passes.
  if (fstatat(unpacked.get(), settings_.main_executable.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return api_error_from_message("update_archive_invalid",
                                  "the archive has no executable " + settings_.main_executable);
  return staging.swap_into_place("program");
}

}  // namespace zarim
