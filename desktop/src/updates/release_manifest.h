#pragma once
// The update manifest and what a release must say about itself.
//
// Manifest (JSON object, at most the fetcher's size cap):
//   "version"   text, SemVer 2.0.0, an optional leading "v" (required)
//   "notes"     text or null
//   "pub_date"  RFC 3339 text or null
//   "platforms" object: target name -> {"url": https URL of the artifact,
//               "signature": Base64 of its minisign signature file}
//   "url", "signature"  the same pair for the target the endpoint was asked
//               about, used when "platforms" is absent
// A manifest whose version is not newer than the running one, or that has
// nothing for this target, offers no update.
//
// The signature's trusted comment binds the artifact to one release: among
// its blank- or tab-separated "name:value" fields it has exactly one
// "version:<version>" and one "target:<target>", e.g.
//   timestamp:1767225600	file:zarim-code-0.2.32-linux-x86_64.tar.gz	version:0.2.32	target:linux-x86_64
// (sign with: minisign -S -m <artifact> -t "<that text>").

#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/updates/minisign.h"
#include "desktop/src/updates/release_time.h"
#include "desktop/src/updates/semver.h"

namespace zarim {

struct ReleaseOffer {
  Semver version;
  std::string version_text;  // the version as the replies write it
  std::optional<std::string> notes;
  std::optional<ReleaseTime> published_at;
  std::string artifact_url;  // serialised, always https
  MinisignSignature signature;
};

// Errors carry the code "update_manifest_invalid".
Result<std::optional<ReleaseOffer>> read_release_manifest(std::string_view body, const Semver& current,
                                                           std::string_view target);

// Errors carry the code "update_release_mismatch".
Status check_release_binding(std::string_view trusted_comment, std::string_view version, std::string_view target);

}  // namespace zarim
