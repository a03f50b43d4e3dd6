// The three update commands as the page sees them, through the IPC driver,
// against a local HTTPS server with a test key. The last test restarts the
// driver into the program it installed.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/updates/testing/release_bench.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseBench;

constexpr const char* kCheck = R"({"cmd":"check_app_update"})";
constexpr const char* kRestart = R"({"cmd":"restart_after_app_update"})";

// The version goes into the request unchanged, so tests can send padded, empty or malformed text.
// Each result is one input line for the driver.
std::string install(const std::string& version) {
  return json_dump(Json{{"cmd", "install_app_update"}, {"args", {{"request", {{"expectedVersion", version}}}}}});
}

// Tests compare this with the driver's output as text, so the order of code and message matters as
// well as their values.
std::string error(const std::string& code, const std::string& message) {
  return json_dump(Json{{"error", {{"code", code}, {"message", message}}}});
}

class UpdateDriver : public ::testing::Test {
 protected:
  // Each call starts a new driver process. Lines passed together share one updater service and its
  // restart flag, while lines from separate calls do not, so an install and its restart must be in
  // the same call.
  std::vector<std::string> run(const std::vector<std::string>& lines, const std::string& extra_env = "") {
    fs::path home = bench_.root / "home";
    fs::create_directories(home);
    {
      // The scope closes the stream, which flushes the commands to disk before the driver opens
      // the file as its input.
      std::ofstream in(bench_.root / "in");
      for (const auto& l : lines) in << l << "\n";
    }
    // NO_PROXY keeps proxy settings of the surrounding environment away from the local server.
    // extra_env stands after the fixed assignments, so naming the same variable again there
    // overrides the first value. Everything is wrapped in single quotes for the shell, so no value
    // may contain one.
    std::string cmd = "NO_PROXY='*' HOME='" + home.string() + "' ZARIM_DRIVER_UPDATE_ENDPOINT='" + bench_.endpoint() +
                      "' ZARIM_DRIVER_UPDATE_PUBLIC_KEY='" + bench_.key.public_key_base64 +
                      "' ZARIM_DRIVER_UPDATE_TRUST_ANCHOR='" + bench_.pki.ca_file +
                      "' ZARIM_DRIVER_UPDATE_PROGRAM_DIR='" + bench_.program_dir.string() + "' " + extra_env + " '" +
                      ZARIM_IPC_DRIVER_PATH "' < '" + (bench_.root / "in").string() + "' > '" +
                      (bench_.root / "out").string() + "'";
    // A refused command is an ordinary answer, so the driver is expected to exit with zero in the
    // failure tests too.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream out(bench_.root / "out");
    std::vector<std::string> result;
    for (std::string l; std::getline(out, l);) result.push_back(l);
    return result;
  }

  void expect_untouched() const {
    EXPECT_EQ(bench_.installed_main(), "#!/bin/sh\necho old\n");
    EXPECT_TRUE(bench_.leftovers().empty());
  }

  ReleaseBench bench_;
};

TEST_F(UpdateDriver, CheckReportsNothingNewerInTheExactShape) {
  bench_.publish_manifest_only("0.2.31");
  // The second check carries arguments that the command does not decode, so it must give the same
  // answer as the first.
  auto out = run({kCheck, R"({"cmd":"check_app_update","args":{"request":{"ignored":true}}})"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"({"ok":{"configured":true,"available":false,"currentVersion":"0.2.31"}})");
  EXPECT_EQ(out[1], out[0]);
  EXPECT_EQ(bench_.server->requests().front(), std::string(ReleaseBench::kManifestPath) + "?target=linux-x86_64");
}

TEST_F(UpdateDriver, CheckReportsTheOfferWithNotesCutByCharacters) {
  std::string notes;
  // One-byte and two-byte characters alternate, so the 4000 characters kept take 2000 + 4000 =
  // 6000 bytes. A limit counted in bytes would cut elsewhere and fail the comparison below.
  for (int i = 0; i < 5000; ++i) notes += i % 2 ? "ж" : "a";
  bench_.publish({.version = "0.2.32", .notes = notes, .pub_date = "2026-03-03T09:05:07Z"});
  auto out = run({kCheck});
  ASSERT_EQ(out.size(), 1u);
  auto reply = json_parse_keeping_duplicates(out[0]);
  ASSERT_TRUE(reply) << out[0];
  const Json& ok = (*reply)["ok"];
  std::vector<std::string> members;
  for (auto it = ok.begin(); it != ok.end(); ++it) members.push_back(it.key());
  // The comparison covers the order of the members as well as their names.
  EXPECT_EQ(members, (std::vector<std::string>{"configured", "available", "currentVersion", "version", "notes",
                                               "publishedAt"}));
  EXPECT_EQ(ok["available"], true);
  EXPECT_EQ(ok["version"], "0.2.32");
  std::string cut;
  for (int i = 0; i < 4000; ++i) cut += i % 2 ? "ж" : "a";
  EXPECT_EQ(ok["notes"], cut);
  // The hour is written without a leading zero and the seconds with a fraction, so 09:05:07Z
  // becomes 9:05:07.0 with a numeric offset.
  EXPECT_EQ(ok["publishedAt"], "2026-03-03 9:05:07.0 +00:00:00");
  EXPECT_EQ(bench_.artifact_requests(), 0u);
}

TEST_F(UpdateDriver, CheckFailuresAndBadConfiguration) {
  // The status is 200, so the failure comes from reading the body. Both commands answer with the
  // same code but each with its own message.
  bench_.server->set(ReleaseBench::kManifestPath, {200, "{not json", {}, std::nullopt});
  auto out = run({kCheck, install("0.2.32")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], error("update_check_failed", "Zarim Code could not check for a signed update."));
  EXPECT_EQ(out[1], error("update_check_failed", "Zarim Code could not verify the requested update."));

  // The endpoint's scheme is refused while the updater is being built, so no request is made and
  // nothing has to listen at this address.
  out = run({kCheck, install("0.2.32")}, "ZARIM_DRIVER_UPDATE_ENDPOINT='http://127.0.0.1:9/latest.json'");
  ASSERT_EQ(out.size(), 2u);
  const auto invalid = error("update_configuration_invalid", "The signed updater configuration is invalid.");
  EXPECT_EQ(out[0], invalid);
  EXPECT_EQ(out[1], invalid);
}

TEST_F(UpdateDriver, RefusesBadVersionsBeforeAnyNetworkAccess) {
  // The first six fail version validation: 65 bytes is one over the limit of 64, an inner space
  // survives trimming, and the accented letter has bytes above 0x7F. A no-break space counts as
  // white space, so trimming leaves nothing. The last two fail earlier, while the request is
  // decoded, and so get an argument error in place of a coded one.
  auto out = run({
      install(""),
      install("   "),
      install(std::string(65, '1')),
      install("0.2 .32"),
      install("0.2.32\xC3\xA9"),
      install("\xC2\xA0"),
      R"({"cmd":"install_app_update","args":{"request":{"expectedVersion":"0.2.32","force":true}}})",
      R"({"cmd":"install_app_update","args":{"request":{"expectedVersion":32}}})",
  });
  ASSERT_EQ(out.size(), 8u);
  const auto invalid = error("update_version_invalid", "The requested update version is invalid.");
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], invalid) << i;
  EXPECT_EQ(out[6],
            R"({"error":"invalid args `request` for command `install_app_update`: unknown field `force`, expected `expectedVersion`"})");
  EXPECT_EQ(out[7],
            R"({"error":"invalid args `request` for command `install_app_update`: invalid type: integer `32`, expected a string"})");
  // Decoding and validation both come before the blocking worker is started, so not even the
  // manifest is fetched.
  EXPECT_TRUE(bench_.server->requests().empty());
}

TEST_F(UpdateDriver, InstallsOnlyTheVersionTheUserWasShown) {
  bench_.publish({.version = "0.2.32"});
  // Both versions are well formed, so the manifest is fetched and compared with them. The mismatch
  // returns before the download and before the restart flag is set, which is why the restart is
  // refused and no artifact is requested.
  auto out = run({install("0.2.33"), install("v0.2.32"), kRestart});
  ASSERT_EQ(out.size(), 3u);
  const auto changed =
      error("update_version_changed", "The available update changed. Check for updates again before installing.");
  EXPECT_EQ(out[0], changed);
  EXPECT_EQ(out[1], changed);
  EXPECT_EQ(out[2], error("update_restart_not_ready", "No signed update is ready for restart."));
  EXPECT_EQ(bench_.artifact_requests(), 0u);
  expect_untouched();

  // The manifest now offers the version already running, so the check succeeds with an empty
  // offer.
  bench_.publish_manifest_only("0.2.31");
  out = run({install("0.2.32")});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], error("update_not_available", "The requested update is no longer available."));
}

TEST_F(UpdateDriver, RefusedArtifactsAreNotInstalled) {
  using Release = ReleaseBench::Release;
  // In order: another signer, one changed signature character, a trusted comment edited after
  // signing, a comment properly signed for another target, and a size cap of 100 bytes. The A/B
  // choice makes sure the character really changes, and the replaced text has the same 14
  // characters in length.
  const std::vector<std::pair<Release, std::string>> cases = {
      {{.signer = &bench_.other_key}, ""},
      {{.edit_signature = [](std::string& sig) { sig[sig.size() - 10] = sig[sig.size() - 10] == 'A' ? 'B' : 'A'; }}, ""},
      {{.edit_signature =
            [](std::string& sig) { sig.replace(sig.find("version:0.2.32"), 14, "version:0.2.30"); }},
       ""},
      {{.trusted_comment = "version:0.2.32\ttarget:darwin-aarch64"}, ""},
      {{}, "ZARIM_DRIVER_UPDATE_MAX_ARTIFACT_BYTES=100"},
  };
  const auto failed = error("update_install_failed", "The signed update could not be downloaded or installed.");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    bench_.publish(cases[i].first);
    // The restart runs in the same process as the failed install, which shows that the failure
    // left the pending flag unset.
    auto out = run({install("0.2.32"), kRestart}, cases[i].second);
    ASSERT_EQ(out.size(), 2u) << i;
    EXPECT_EQ(out[0], failed) << i;
    EXPECT_EQ(out[1], error("update_restart_not_ready", "No signed update is ready for restart.")) << i;
    expect_untouched();
  }
}

TEST_F(UpdateDriver, InstallsAndRestartsIntoTheNewProgram) {
  bench_.publish({.version = "0.2.32"});
  // The padding is trimmed before the comparison, and the reply carries the trimmed version. Three
  // commands give two lines of output, because the first restart replaces the driver before the
  // last command can be answered.
  auto out = run({install("  0.2.32\t"), kRestart, kRestart});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"({"ok":{"installed":true,"version":"0.2.32","restartRequired":true}})");
  // The driver process became the installed program, which printed this.
  EXPECT_EQ(out[1], "restarted into 0.2.32 with 0 arguments");
  // The new directory takes the old one's place whole. A merge would have kept this file.
  EXPECT_FALSE(fs::exists(bench_.program_dir / "only-in-old"));
  EXPECT_TRUE(bench_.leftovers().empty());
}

}  // namespace
}  // namespace zarim
