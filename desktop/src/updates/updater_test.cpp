// The updater against a local HTTPS server with a test key: fetching,
// configuration, checking, and installs that succeed or leave nothing behind.

#include "desktop/src/updates/updater.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/src/updates/https_fetch.h"
#include "desktop/src/updates/testing/release_bench.h"

namespace zarim {
namespace {

using testing::ReleaseBench;
using testing::TestResponse;

class UpdaterTest : public ::testing::Test {
 protected:
  HttpsOptions trusting() const {
    HttpsOptions o;
    o.trust_anchor_file = bench_.pki.ca_file;
    return o;
  }

  Updater updater(UpdaterSettings s) const {
    auto u = build_updater(s, 20);
    EXPECT_TRUE(u.ok());
    return std::move(u).value();
  }

  // Checks, then installs what was offered; the internal error code on failure.
  std::string install(const UpdaterSettings& s) const {
    Updater u = updater(s);
    auto offer = u.check();
    if (!offer.ok()) return offer.error().code;
    if (!offer->has_value()) return "nothing offered";
    auto r = u.download_and_install(**offer);
    return r.ok() ? "" : r.error().code + ": " + r.error().message;
  }

  void expect_untouched() const {
    EXPECT_EQ(bench_.installed_main(), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(std::filesystem::exists(bench_.program_dir / "only-in-old"));
    EXPECT_TRUE(bench_.leftovers().empty());
  }

  ReleaseBench bench_;
};

TEST_F(UpdaterTest, FetchesOnlyOverVerifiedHttpsWithinTheCap) {
  auto& server = *bench_.server;
  server.set("/a", {200, "hello", {}, std::nullopt});
  server.set("/big", {200, std::string(100, 'x'), {}, std::nullopt});
  server.set("/claims-big", {200, "small", {}, 1000});
  server.set("/moved", {302, "", {{"Location", server.url("/a")}}, std::nullopt});
  server.set("/to-http", {302, "", {{"Location", "http://127.0.0.1:1/a"}}, std::nullopt});

  auto ok = https_fetch(server.url("/a"), trusting(), 50);
  ASSERT_TRUE(ok.ok()) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "hello");
  auto moved = https_fetch(server.url("/moved"), trusting(), 50);
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->body, "hello");
  auto missing = https_fetch(server.url("/none"), trusting(), 50);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);

  EXPECT_EQ(https_fetch(server.url("/big"), trusting(), 50).error().code, "update_too_large");
  EXPECT_EQ(https_fetch(server.url("/claims-big"), trusting(), 50).error().code, "update_too_large");
  // The system's store does not know the test authority.
  EXPECT_EQ(https_fetch(server.url("/a"), HttpsOptions{}, 50).error().code, "update_fetch_failed");
  EXPECT_EQ(https_fetch("http://127.0.0.1:" + std::to_string(server.port()) + "/a", trusting(), 50).error().code,
            "update_fetch_failed");
  EXPECT_EQ(https_fetch(server.url("/to-http"), trusting(), 50).error().code, "update_fetch_failed");
}

TEST_F(UpdaterTest, BuildsOnlyFromAUsableConfiguration) {
  auto s = bench_.settings();
  EXPECT_EQ(updater(s).manifest_url(), bench_.endpoint() + "?target=linux-x86_64");
  s.endpoint = bench_.endpoint() + "?channel=preview#x";
  EXPECT_EQ(updater(s).manifest_url(), bench_.endpoint() + "?channel=preview&target=linux-x86_64");

  const std::vector<std::function<void(UpdaterSettings&)>> broken = {
      [](UpdaterSettings& c) { c.endpoint = "not a url"; },
      [](UpdaterSettings& c) { c.endpoint = "http://127.0.0.1/latest.json"; },
      [](UpdaterSettings& c) { c.public_key = "bm90IGEga2V5"; },
      [](UpdaterSettings& c) { c.public_key = ""; },
      [](UpdaterSettings& c) { c.current_version = "0.2"; },
      [](UpdaterSettings& c) { c.target = ""; },
  };
  for (const auto& breaks : broken) {
    auto c = bench_.settings();
    breaks(c);
    auto u = build_updater(c, 20);
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error(), new_api_error("update_configuration_invalid", "The signed updater configuration is invalid."));
  }
  EXPECT_FALSE(build_updater(bench_.settings(), 0).ok());
}

TEST_F(UpdaterTest, TheBuiltInConfigurationMakesAnUpdater) {
  auto s = default_updater_settings();
  EXPECT_EQ(s.target, "linux-x86_64");
  EXPECT_EQ(s.current_version, "0.2.31");
  auto u = build_updater(s, 20);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->manifest_url(), s.endpoint + "?target=linux-x86_64");
}

TEST_F(UpdaterTest, ChecksTheManifest) {
  bench_.server->set(ReleaseBench::kManifestPath, {204, "", {}, std::nullopt});
  auto none = updater(bench_.settings()).check();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  bench_.server->set(ReleaseBench::kManifestPath, {500, "{}", {}, std::nullopt});
  EXPECT_EQ(updater(bench_.settings()).check().error().code, "update_fetch_failed");

  bench_.publish({.version = "0.2.32", .notes = "Notes", .pub_date = "2026-03-03T09:05:07Z"});
  auto offer = updater(bench_.settings()).check();
  ASSERT_TRUE(offer.ok() && offer->has_value());
  EXPECT_EQ((*offer)->version_text, "0.2.32");
  EXPECT_EQ(bench_.server->requests().back(), std::string(ReleaseBench::kManifestPath) + "?target=linux-x86_64");
  EXPECT_EQ(bench_.artifact_requests(), 0u);
}

TEST_F(UpdaterTest, InstallsASignedReleaseInPlace) {
  for (bool legacy : {false, true}) {
    std::string version = legacy ? "0.2.33" : "0.2.32";
    auto s = bench_.settings();
    s.current_version = legacy ? "0.2.32" : "0.2.31";
    bench_.publish({.version = version, .legacy = legacy});
    EXPECT_EQ(install(s), "");
    EXPECT_EQ(bench_.installed_main(), "#!/bin/sh\necho \"restarted into " + version + " with $# arguments\"\n");
    EXPECT_EQ(testing::read_file(bench_.program_dir / "lib/data"), "new data " + version);
    EXPECT_FALSE(std::filesystem::exists(bench_.program_dir / "only-in-old"));
    EXPECT_TRUE(bench_.leftovers().empty());
  }
}

TEST_F(UpdaterTest, RefusedReleasesChangeNothing) {
  using Release = ReleaseBench::Release;
  auto settings = bench_.settings();
  const std::vector<std::pair<Release, std::string>> cases = {
      // Signed by a key nobody trusts: its key id differs.
      {{.signer = &bench_.other_key}, "update_signature_invalid: signed with another key"},
      // A signature made for another file.
      {{.edit_signature =
            [this](std::string& sig) {
              testing::write_file(bench_.root / "other", "other");
              sig = testing::sign_file(bench_.key, bench_.root / "other",
                                       "version:0.2.32\ttarget:linux-x86_64");
            }},
       "update_signature_invalid: signature does not match the file"},
      // The trusted comment changed after signing.
      {{.edit_signature =
            [](std::string& sig) {
              auto at = sig.find("version:0.2.32");
              sig.replace(at, 14, "version:0.2.99");
            }},
       "update_signature_invalid: trusted comment signature does not match"},
      // Properly signed, but for another version or another target.
      {{.trusted_comment = "version:0.2.30\ttarget:linux-x86_64"}, "update_release_mismatch"},
      {{.trusted_comment = "version:0.2.32\ttarget:darwin-aarch64"}, "update_release_mismatch"},
      {{.trusted_comment = "timestamp:1767225600\tfile:x.tar.gz"}, "update_release_mismatch"},
      // Properly signed archives that cannot be installed.
      {{.entries = std::vector<testing::TarEntry>{{"lib/data", testing::TarEntry::Type::kFile, "x"}}},
       "update_archive_invalid: the archive has no executable"},
      {{.entries = std::vector<testing::TarEntry>{{"zarim-code", testing::TarEntry::Type::kFile, "x", 0644}}},
       "update_archive_invalid: the archive has no executable"},
      {{.entries = std::vector<testing::TarEntry>{{"zarim-code", testing::TarEntry::Type::kFile, "x", 0755},
                                                  {"../escape", testing::TarEntry::Type::kFile, "x"}}},
       "update_archive_invalid: entry name climbs out"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    bench_.publish(cases[i].first);
    EXPECT_EQ(install(settings).rfind(cases[i].second, 0), 0u) << "case " << i << ": " << install(settings);
    expect_untouched();
  }
  EXPECT_FALSE(std::filesystem::exists(bench_.root / "escape"));

  // An artifact over the size cap is not even downloaded whole.
  bench_.publish({});
  settings.max_artifact_bytes = 64;
  EXPECT_EQ(install(settings).rfind("update_too_large", 0), 0u);
  expect_untouched();

  // A release for another target is not offered at all.
  bench_.publish({.target = "darwin-aarch64"});
  EXPECT_EQ(install(bench_.settings()), "nothing offered");
  expect_untouched();

  // No program directory: nothing to install into.
  bench_.publish({});
  auto nowhere = bench_.settings();
  nowhere.program_dir.reset();
  EXPECT_NE(install(nowhere), "");
  expect_untouched();
}

// A manifest that answers while a check's 20 seconds last is taken; one that
// would answer after them is cut off at the bound, not at the answer. The
// margins leave room for a machine busy with other work.
TEST_F(UpdaterTest, TheTimeOutEndsAtItsBoundNotAtTheAnswer) {
  using namespace std::chrono_literals;
  bench_.publish({});
  auto checked_after = [&](std::chrono::milliseconds gone) {
    auto u = build_updater(bench_.settings(), 20, std::chrono::steady_clock::now() - gone);
    EXPECT_TRUE(u.ok());
    return u->check();
  };

  // One second's wait with five left.
  bench_.server->set_delay(ReleaseBench::kManifestPath, 1000ms);
  auto in_time = checked_after(15'000ms);
  ASSERT_TRUE(in_time.ok()) << in_time.error().message;
  EXPECT_TRUE(in_time->has_value());

  // An answer ten seconds away with one and a half left. The server stops
  // waiting when the check hangs up.
  constexpr auto kAnswer = 10'000ms;
  bench_.server->set_delay(ReleaseBench::kManifestPath, kAnswer);
  auto start = std::chrono::steady_clock::now();
  auto late = checked_after(18'500ms);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().code, "update_fetch_failed");
  EXPECT_GE(waited, 1400ms);
  EXPECT_LT(waited, kAnswer);

  // With the bound passed, nothing is sent.
  auto sent = bench_.server->requests().size();
  EXPECT_EQ(checked_after(20'000ms).error().code, "update_fetch_failed");
  EXPECT_EQ(bench_.server->requests().size(), sent);
}

// Three files of 1.5 GiB each, holes but for one byte, in a tiny signed
// artifact: the declared 4.5 GiB pass the 2 GiB cap, so nothing is unpacked.
TEST_F(UpdaterTest, TheUnpackedCapCountsDeclaredSizes) {
  auto entries = ReleaseBench::program_entries("0.2.32");
  for (const char* name : {"lib/a", "lib/b", "lib/c"})
    entries.push_back({name, testing::TarEntry::Type::kFile, "x", 0644, std::uint64_t{3} << 29});
  bench_.publish({.entries = entries});
  EXPECT_EQ(install(bench_.settings()).rfind("update_archive_invalid: archive unpacks to more than the limit", 0), 0u)
      << install(bench_.settings());
  expect_untouched();
}

}  // namespace
}  // namespace zarim
