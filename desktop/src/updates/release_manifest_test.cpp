/*
 * Exercises the manifest reader and the binding check with manifests built in memory. manifest()
 * supplies a valid document, the tests change one part of it, and read() runs it through the
 * reader for a fixed running version and target. The tests keep apart the three outcomes: an
 * offer, a successful result with no offer, and an error with its code.
 */
#include "desktop/src/updates/release_manifest.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/encoding.h"
#include "desktop/src/lib/json.h"

namespace zarim {
namespace {

// A signature file of the right shape (its bytes are never verified here).
std::string signature_text() {
  // "ED" plus 72 filler bytes makes the 74 bytes of a minisign signature line: 2 for the
  // algorithm, 8 for the key id and 64 for the signature. "ED" is the prehashed form, which the
  // first test sees in offer.signature.prehashed.
  std::string raw = "ED" + std::string(72, '\x01');
  // The whole signature file is encoded once more, because the manifest carries it as one Base64
  // text.
  return base64_encode("untrusted comment: u\n" + base64_encode(raw) + "\ntrusted comment: version:0.2.32\n" +
                       base64_encode(std::string(64, '\x02')) + "\n");
}

// One patch below the default of manifest(), so an unchanged manifest yields an offer.
const Semver kCurrent = *parse_semver("0.2.31");

// The darwin entry's signature is deliberately not a usable one: the reader decodes just the entry
// of the requested target, so it does no harm.
Json manifest(const std::string& version = "0.2.32") {
  return {{"version", version},
          {"notes", "Fixes."},
          {"pub_date", "2026-03-03T09:05:07Z"},
          {"platforms",
           {{"linux-x86_64", {{"url", "https://downloads.example/z.tar.gz"}, {"signature", signature_text()}}},
            {"darwin-aarch64", {{"url", "https://downloads.example/z.app.tar.gz"}, {"signature", "x"}}}}}};
}

Result<std::optional<ReleaseOffer>> read(const Json& m) {
  return read_release_manifest(json_dump(m), kCurrent, "linux-x86_64");
}

TEST(ReleaseManifest, OffersANewerReleaseForTheTarget) {
  auto r = read(manifest("v0.2.32"));
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->has_value());
  const ReleaseOffer& offer = **r;
  EXPECT_EQ(offer.version_text, "0.2.32");
  EXPECT_EQ(offer.notes, "Fixes.");
  ASSERT_TRUE(offer.published_at);
  EXPECT_EQ(format_release_time(*offer.published_at), "2026-03-03 9:05:07.0 +00:00:00");
  EXPECT_EQ(offer.artifact_url, "https://downloads.example/z.tar.gz");
  EXPECT_TRUE(offer.signature.prehashed);

  // Notes and date are optional; null counts as absent.
  Json bare = manifest();
  // One member is null and the other is gone, which covers both ways of being absent.
  bare["notes"] = nullptr;
  bare.erase("pub_date");
  auto b = read(bare);
  ASSERT_TRUE(b.ok() && b->has_value());
  EXPECT_FALSE((*b)->notes);
  EXPECT_FALSE((*b)->published_at);

  // Without "platforms" the top-level pair is the target's.
  Json flat = {{"version", "0.3.0"}, {"url", "https://d.example/a.tar.gz"}, {"signature", signature_text()}};
  auto f = read(flat);
  ASSERT_TRUE(f.ok() && f->has_value());
  EXPECT_EQ((*f)->artifact_url, "https://d.example/a.tar.gz");
}

TEST(ReleaseManifest, OffersNothingThatIsNotNewerOrNotForTheTarget) {
  // In order: equal, older, a pre-release that sorts below its own release, and build metadata,
  // which does not count in SemVer precedence.
  for (const char* version : {"0.2.31", "0.2.30", "0.2.31-rc.1", "0.2.31+build"}) {
    auto r = read(manifest(version));
    ASSERT_TRUE(r.ok()) << version;
    EXPECT_FALSE(r->has_value()) << version;
  }
  // Not newer: the rest of the manifest is not looked at.
  auto older = read({{"version", "0.1.0"}, {"platforms", 5}});
  ASSERT_TRUE(older.ok());
  EXPECT_FALSE(older->has_value());
  // A valid, newer manifest without this target gives success with an empty offer.
  auto r = read_release_manifest(json_dump(manifest()), kCurrent, "windows-x86_64");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->has_value());
}

TEST(ReleaseManifest, RefusesMalformedManifests) {
  auto with = [](const char* pointer, Json value) {
    Json m = manifest();
    // The JSON pointer replaces a single member, so each case built this way differs from a valid
    // manifest in one place.
    m[Json::json_pointer(pointer)] = std::move(value);
    return json_dump(m);
  };
  // The NUL byte is added as a std::string of length 1, since appending a C string would stop at
  // it and leave the trailing data directly behind the manifest.
  const std::string bad[] = {
      "not json",
      "[1]",
      R"({"notes":"x"})",
      with("/version", 32),
      with("/version", "0.2"),
      with("/notes", 5),
      with("/pub_date", "yesterday"),
      with("/platforms", "linux"),
      with("/platforms/linux-x86_64", "https://x"),
      with("/platforms/linux-x86_64/url", nullptr),
      with("/platforms/linux-x86_64/url", "http://downloads.example/z.tar.gz"),
      with("/platforms/linux-x86_64/url", "file:///tmp/z.tar.gz"),
      with("/platforms/linux-x86_64/signature", "bm90IGEgc2lnbmF0dXJl"),
      R"({"version":"0.3.0"})",
      // Read whole and shallow: a valid manifest followed by more, or nested far beyond the bound.
      json_dump(manifest()) + std::string(1, '\0') + "{}",
      R"({"version":"0.3.0","notes":)" + std::string(100000, '[') + std::string(100000, ']') + "}",
  };
  for (const auto& body : bad) {
    auto r = read_release_manifest(body, kCurrent, "linux-x86_64");
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().code, "update_manifest_invalid") << body;
  }
}

TEST(ReleaseBinding, NeedsExactlyOneMatchingVersionAndTarget) {
  EXPECT_TRUE(check_release_binding("version:0.2.32 target:linux-x86_64", "0.2.32", "linux-x86_64").ok());
  EXPECT_TRUE(check_release_binding("timestamp:1\tfile:z.tar.gz\tversion:0.2.32\ttarget:linux-x86_64\thashed",
                                    "0.2.32", "linux-x86_64").ok());
  // These cover missing fields, wrong values, a target with an extra character, a repeated version
  // and a version with a leading "v".
  for (const char* comment : {"", "version:0.2.32", "target:linux-x86_64", "version:0.2.33 target:linux-x86_64",
                              "version:0.2.32 target:darwin-aarch64", "version:0.2.32 target:linux-x86_64x",
                              "version:0.2.32 version:0.2.32 target:linux-x86_64",
                              "version:v0.2.32 target:linux-x86_64"}) {
    auto r = check_release_binding(comment, "0.2.32", "linux-x86_64");
    ASSERT_FALSE(r.ok()) << comment;
    EXPECT_EQ(r.error().code, "update_release_mismatch");
  }
}

}  // namespace
}  // namespace zarim
