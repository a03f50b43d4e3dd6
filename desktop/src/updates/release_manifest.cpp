/*
 * Turns the JSON text of an update manifest into an optional offer for one target, and checks that
 * a release's signed comment names the expected version and target. Reading has three outcomes: an
 * error for a malformed manifest, an empty optional when there is nothing to offer, and a filled
 * ReleaseOffer. The version is judged first, so a manifest that is not newer ends there, whatever
 * its other members hold. The binding check works on plain text and shares no state with the
 * reader.
 */
#include "desktop/src/updates/release_manifest.h"

#include "desktop/src/external_links/whatwg_url.h"
#include "desktop/src/lib/json.h"

namespace zarim {

namespace {

ApiError manifest_error(std::string message) {
  return api_error_from_message("update_manifest_invalid", std::move(message));
}

// A member that must be a string when present; null counts as absent.
Result<std::optional<std::string>> optional_text(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return manifest_error(std::string("\"") + name + "\" is not text");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<std::optional<ReleaseOffer>> read_release_manifest(std::string_view body, const Semver& current,
                                                           std::string_view target) {
  JsonParseFailure failure;
  auto manifest = json_parse_keeping_duplicates(body, &failure);
  if (!manifest) return manifest_error("not JSON: " + failure.reason);
  if (!manifest->is_object()) return manifest_error("not a JSON object");

  ZARIM_ASSIGN_OR_RETURN(auto version_text, optional_text(*manifest, "version"));
  if (!version_text) return manifest_error("no \"version\"");
  std::string_view raw_version = *version_text;
  if (raw_version.starts_with('v')) raw_version.remove_prefix(1);
  auto version = parse_semver(raw_version);
  if (!version) return manifest_error("\"version\" is not a semantic version");
  // Equal counts as not newer, so the running version is not offered to itself.
  if (!(*version > current)) return std::optional<ReleaseOffer>();

  ReleaseOffer offer;
  offer.version = *version;
  offer.version_text = format_semver(*version);
  ZARIM_ASSIGN_OR_RETURN(offer.notes, optional_text(*manifest, "notes"));
  ZARIM_ASSIGN_OR_RETURN(auto pub_date, optional_text(*manifest, "pub_date"));
  if (pub_date) {
    offer.published_at = parse_rfc3339(*pub_date);
    if (!offer.published_at) return manifest_error("\"pub_date\" is not an RFC 3339 time");
  }

  // entry points into the parsed manifest and owns nothing. It stays on the top-level object
  // unless "platforms" exists.
  const Json* entry = &*manifest;
  if (auto platforms = manifest->find("platforms"); platforms != manifest->end()) {
    // A null "platforms" is an error here, unlike the null members that go through optional_text.
    if (!platforms->is_object()) return manifest_error("\"platforms\" is not an object");
    auto it = platforms->find(std::string(target));
    // A missing target is an answer, not an error, and the top-level pair is not tried instead.
    if (it == platforms->end()) return std::optional<ReleaseOffer>();
    if (!it->is_object()) return manifest_error("the target's entry is not an object");
    entry = &*it;
  }
  ZARIM_ASSIGN_OR_RETURN(auto url_text, optional_text(*entry, "url"));
  ZARIM_ASSIGN_OR_RETURN(auto signature_text, optional_text(*entry, "signature"));
  if (!url_text || !signature_text) return manifest_error("no \"url\" or \"signature\" for the target");
  auto artifact = url::parse_url(*url_text);
  if (!artifact || artifact->scheme != "https") return manifest_error("the artifact URL is not an https URL");
  // The offer holds the serialised form of the very URL whose scheme was checked, not the
  // manifest's raw text.
  offer.artifact_url = url::serialize_url(*artifact);
  auto signature = decode_minisign_signature(*signature_text);
  if (!signature.ok()) return manifest_error("bad signature: " + signature.error().message);
  offer.signature = std::move(signature).value();
  return std::optional<ReleaseOffer>(std::move(offer));
}

Status check_release_binding(std::string_view comment, std::string_view version, std::string_view target) {
  int versions = 0;
  int targets = 0;
  bool matches = true;
  std::size_t start = 0;
  // With <= the loop also runs once for an empty comment; that gives one empty field, both counts
  // stay 0 and the check fails.
  while (start <= comment.size()) {
    std::size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    std::string_view field = comment.substr(start, end - start);
    start = end + 1;
    if (field.starts_with("version:")) {
      ++versions;
      // A mismatch sticks, since matches is never set back to true. The comparison is of exact
      // text, so "version:v0.2.32" does not match "0.2.32".
      matches = matches && field.substr(8) == version;
    } else if (field.starts_with("target:")) {
      ++targets;
      matches = matches && field.substr(7) == target;
    }
  }
  // Counting apart from matching refuses a repeated field even when both copies are right.
  if (versions != 1 || targets != 1 || !matches)
    return api_error_from_message("update_release_mismatch",
                                  "the signed release is not version " + std::string(version) + " for " +
                                      std::string(target));
  return ok_status();
}

}  // namespace zarim
