/*
 * Checks the preset table, the digests, the run limits and the search for programs against fixed
 * expected values. The plain tests feed small tables of inputs to one function at a time and
 * compare exact codes and messages. The fixture tests build a directory tree under /tmp, turn
 * chosen directories into the whole search path with search(), and then resolve presets, list them
 * or detect runtimes. The programs in that tree are stubs: their place, mode and links decide each
 * outcome.
 */
#include "desktop/src/process/command_presets.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/src/process/preset_run.h"
#include "desktop/src/process/workspace_runtimes.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;

// The two codes part a malformed id from an unknown one. 65 bytes fail the length rule, while 64
// bytes pass it and fail only for want of a row. The no-break space shows that the white space
// rule reaches beyond ASCII.
TEST(CommandPresetTable, LookupIsExactAndBounded) {
  struct Case {
    std::string id;
    std::string code;  // empty: found
  };
  const Case cases[] = {
      {"npmTest", ""},
      {"pythonPytest", ""},
      {"npmtest", "command_not_allowlisted"},
      {"npm test", "command_not_allowlisted"},
      {" npmTest", "invalid_preset_id"},
      {"npmTest\u00a0", "invalid_preset_id"},
      {"", "invalid_preset_id"},
      {std::string(65, 'a'), "invalid_preset_id"},
      {std::string(64, 'a'), "command_not_allowlisted"},
  };
  for (const auto& c : cases) {
    auto found = find_command_preset(c.id);
    if (c.code.empty()) {
      ASSERT_TRUE(found.ok()) << c.id;
      EXPECT_EQ((*found)->id, c.id);
    } else {
      ASSERT_FALSE(found.ok()) << c.id;
      EXPECT_EQ(found.error().code, c.code) << c.id;
    }
  }
  EXPECT_EQ(find_command_preset("x").error().message,
            "The requested command preset is not allowlisted. Arbitrary programs and argv are never accepted.");
  EXPECT_EQ(find_command_preset("").error().message, "presetId must be an exact allowlisted identifier.");
}

// The order is pinned because callers may index the rows: the listing test below relies on npmTest
// at 0 and cargoCheck at 7.
TEST(CommandPresetTable, TwelveRowsInOrderWithTheirClasses) {
  std::vector<std::string> ids;
  for (const auto& p : command_presets()) ids.emplace_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"npmTest", "npmTypecheck", "npmBuild", "npmCi", "npmInstall", "npmDev",
                                           "npmStart", "cargoCheck", "cargoTest", "cargoRun", "cargoFetch",
                                           "pythonPytest"}));
  for (const auto& p : command_presets()) {
    EXPECT_EQ(is_launch_preset(p.id), p.id == "npmDev" || p.id == "npmStart" || p.id == "cargoRun");
    // Comparing two booleans checks both directions: launch presets have the 30 minute maximum,
    // and no other preset does.
    EXPECT_EQ(p.max_timeout_ms == 1800000, is_launch_preset(p.id));
  }
  EXPECT_TRUE(is_dependency_bootstrap_preset("cargoFetch"));
  EXPECT_FALSE(is_dependency_bootstrap_preset("cargoCheck"));
  EXPECT_EQ(kSeatbeltExecutionBoundary.size(), 166u);
}

// The expected values were computed outside this code, so a changed prefix, separator, program
// name or argv order fails here instead of silently giving every command a new identity.
TEST(CommandPresetTable, CommandDigestsMatchOnesComputedWithPythonHashlib) {
  // hashlib.sha256(("zarim-command-v1\0" + program + "\0" + "\0".join(argv)).encode())
  EXPECT_EQ(command_sha256(**find_command_preset("npmTest")),
            "329f338c32e6bfa9f27a12910cecb10025b3e1bc7acb351c4e303fb262737383");
  EXPECT_EQ(command_sha256(**find_command_preset("cargoCheck")),
            "08ddee6bef7d9954694517114f87f6808389f6ee72594e5520cfe4ab82848988");
  EXPECT_EQ(command_sha256(**find_command_preset("pythonPytest")),
            "997f48a11fc5b82489a0ec74b9726edaba0f1b1dbdc1ef216d2a4125189c8eda");
  // The same nine fields joined by "\0", hashed the same way.
  EXPECT_EQ(command_action_digest("ws-1", "npmTest", "329f338c32e6bfa9f27a12910cecb10025b3e1bc7acb351c4e303fb262737383",
                                  "/opt/tools/npm", "src/app", 120000, 1048576, PermissionMode::kAsk),
            "037811503e5eb62f3b4c33e9f768b8ed746dc0c395819d80e7e2f0e7cd4b41ad");
  // The base is compared with itself recomputed, then with variants that differ in one field: the
  // mode, or the output limit by a single byte (4097 against 4096).
  const auto base = command_action_digest("ws-1", "npmTest", "c", "/p", ".", 1000, 4096, PermissionMode::kAsk);
  EXPECT_EQ(base, command_action_digest("ws-1", "npmTest", "c", "/p", ".", 1000, 4096, PermissionMode::kAsk));
  EXPECT_NE(base, command_action_digest("ws-1", "npmTest", "c", "/p", ".", 1000, 4096, PermissionMode::kTrusted));
  EXPECT_NE(base, command_action_digest("ws-1", "npmTest", "c", "/p", ".", 1000, 4097, PermissionMode::kAsk));
}

TEST(RunIdSyntax, LettersDigitsDotUnderscoreHyphenUpTo128) {
  // Both sides of the upper bound are covered: 128 bytes pass here and 129 fail below.
  for (const std::string& ok : {std::string("a"), std::string("run-1.2_3"), std::string(128, 'x')}) {
    EXPECT_TRUE(validate_run_id(ok).ok()) << ok;
  }
  for (const std::string& bad : {std::string(""), std::string(129, 'x'), std::string("a/b"), std::string("a b"),
                                std::string("ü"), std::string("a\nb")}) {
    auto s = validate_run_id(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().code, "invalid_run_id");
    EXPECT_EQ(s.error().message, "runId must contain 1-128 ASCII letters, digits, '.', '_' or '-'.");
  }
}

TEST(RunLimits, TimeOutAndOutputAreClamped) {
  const CommandPreset& test = **find_command_preset("npmTest");  // 120000 / 600000
  struct Case {
    std::optional<std::uint64_t> requested;
    std::optional<std::uint64_t> grant;
    std::uint64_t expected;
  };
  // No request takes the default of 120000. Requests of 0 and 999 rise to the floor of 1000, and
  // 700000 falls to the preset's maximum. A grant caps whatever results, so 60000 with 5000 ms
  // left gives 5000, and the default with 1000 ms left gives 1000.
  const Case cases[] = {{std::nullopt, std::nullopt, 120000}, {0, std::nullopt, 1000},   {999, std::nullopt, 1000},
                        {5000, std::nullopt, 5000},           {700000, std::nullopt, 600000},
                        {60000, 5000, 5000},                  {std::nullopt, 1000, 1000}, {0, 1000, 1000}};
  for (const auto& c : cases) {
    auto t = clamp_command_timeout(test, c.requested, c.grant);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(*t, c.expected) << c.requested.value_or(0) << " " << c.grant.value_or(0);
  }
  // With 999 ms left no timeout can respect both the grant and the 1000 ms floor, so the call
  // fails instead of clamping.
  auto expired = clamp_command_timeout(test, 60000, 999);
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().code, "mission_grant_expired");
  EXPECT_EQ(expired.error().message, "Less than one second remains before the native mission grant deadline.");

  // An absent limit means 1 MiB, but an explicit 0 is not treated as absent: it rises to the 4096
  // byte floor. 10 MiB falls to the 4 MiB ceiling.
  EXPECT_EQ(clamp_command_output_limit(std::nullopt), 1048576u);
  EXPECT_EQ(clamp_command_output_limit(1), 4096u);
  EXPECT_EQ(clamp_command_output_limit(0), 4096u);
  EXPECT_EQ(clamp_command_output_limit(10485760), 4194304u);
  EXPECT_EQ(clamp_command_output_limit(5000), 5000u);
}

// A plain string prefix test would wrongly place /w/ws2 inside /w/ws. A trailing slash on the root
// makes no difference.
TEST(PathWithin, ComparesWholeComponents) {
  EXPECT_TRUE(path_within("/w/ws", "/w/ws"));
  EXPECT_TRUE(path_within("/w/ws/bin/npm", "/w/ws"));
  EXPECT_TRUE(path_within("/w/ws/bin", "/w/ws/"));
  EXPECT_FALSE(path_within("/w/ws2/bin", "/w/ws"));
  EXPECT_FALSE(path_within("/w", "/w/ws"));
}

// Search directories in a temporary tree; the trusted path is only the
// application PATH given here.
class PresetResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-presets-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    // On macOS /tmp is itself a link, so the root is resolved first; otherwise the expected paths
    // would not equal the canonical ones the resolver returns.
    root_ = fs::canonical(pattern);
    fs::permissions(root_, fs::perms(0755));
    workspace_ = dir("workspace");
    // These two paths do not exist and the fixed directories are emptied, so tools installed on
    // the host cannot change a result.
    sources_.paths_file = root_ / "no-etc-paths";
    sources_.paths_dir = root_ / "no-etc-paths.d";
    sources_.fixed_dirs.clear();
    // Files made by the test belong to the effective user, who must therefore count as the
    // application's user for the ownership rule to accept them.
    sources_.app_uid = ::geteuid();
    sources_.app_gid = ::getegid();
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path dir(const std::string& name) {
    fs::create_directories(root_ / name);
    // Set explicitly because the umask shapes the mode of a new directory.
    fs::permissions(root_ / name, fs::perms(0755));
    return root_ / name;
  }
  // Creates the parent directories and a stub file. The mode is set last and exactly, since the
  // umask would otherwise alter it.
  fs::path program(const std::string& relative, fs::perms mode = fs::perms(0755)) {
    fs::path p = root_ / relative;
    dir(p.parent_path().lexically_relative(root_).string());
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, mode);
    return p;
  }
  // Replaces the previous search path. The order of the arguments is the order of the search.
  void search(std::initializer_list<fs::path> dirs) {
    std::string path;
    for (const auto& d : dirs) path += (path.empty() ? "" : ":") + d.string();
    sources_.path_env = path;
  }
  // The id must be in the table, as the lookup result is dereferenced unchecked.
  Result<fs::path> resolve(const std::string& preset) {
    return resolve_preset_executable(workspace_, **find_command_preset(preset), sources_);
  }

  fs::path root_;
  fs::path workspace_;
  TrustedPathSources sources_;
};

// Each of the first four entries breaks one rule and only the last is acceptable. Success
// therefore shows that a bad candidate is passed over and does not end the search; moving the good
// entry forward would leave the others untested.
TEST_F(PresetResolutionTest, SkipsWorkspaceUnrunnableAndForeignWritableCandidates) {
  program("workspace/bin/npm");                       // inside the workspace
  program("noexec/npm", fs::perms(0644));             // no execute bit
  program("writable/npm", fs::perms(0757));           // others may replace it
  program("target-in-ws/dummy");
  // The link lies outside the workspace and only its target is inside, so checking the candidate's
  // own path would not be enough.
  fs::create_symlink(program("workspace/tools/npm"), dir("link-into-ws") / "npm");  // target inside
  const fs::path real = program("pkg/lib/npm-cli.js");
  fs::create_symlink(real, dir("tools") / "npm");
  search({workspace_ / "bin", root_ / "noexec", root_ / "writable", root_ / "link-into-ws", root_ / "tools"});
  auto npm = resolve("npmTest");
  ASSERT_TRUE(npm.ok()) << npm.error().message;
  EXPECT_EQ(*npm, root_ / "tools" / "npm");  // the link's own path, not its target
}

TEST_F(PresetResolutionTest, PlainFileByItsCanonicalPathAndMissingProgramsReported) {
  program("real/cargo");
  // Here the directory is the link and cargo a plain file, so the result runs through real/ and
  // not alias/.
  fs::create_symlink(root_ / "real", root_ / "alias");
  search({root_ / "alias"});
  auto cargo = resolve("cargoCheck");
  ASSERT_TRUE(cargo.ok());
  EXPECT_EQ(*cargo, root_ / "real" / "cargo");

  // A search path exists but holds no npm, so the error names the preset and the file sought.
  auto npm = resolve("npmTest");
  ASSERT_FALSE(npm.ok());
  EXPECT_EQ(npm.error().code, "command_program_unavailable");
  EXPECT_EQ(npm.error().message,
            "The executable for this allowlisted preset was not found in a trusted absolute PATH entry.");
  EXPECT_EQ(*npm.error().details, (Json{{"presetId", "npmTest"}, {"executable", "npm"}}));
  auto python = resolve("pythonPytest");
  ASSERT_FALSE(python.ok());
  EXPECT_EQ(*python.error().details, (Json{{"presetId", "pythonPytest"}, {"executable", "python3"}}));
}

TEST_F(PresetResolutionTest, NoSearchPathMakesEveryPresetUnavailable) {
  // The link's name has no colon but its target does. Such a directory cannot be written as one
  // entry of a colon-separated path, so it is dropped and no search path remains.
  fs::create_symlink(dir("a:b"), root_ / "colon");  // canonical form holds ":"
  search({root_ / "colon"});
  auto npm = resolve("npmTest");
  ASSERT_FALSE(npm.ok());
  EXPECT_EQ(npm.error().message, "PATH is unavailable, so the allowlisted executable cannot be resolved.");
  // The failure concerns the whole path and not one program, hence no details.
  EXPECT_FALSE(npm.error().details.has_value());
}

TEST_F(PresetResolutionTest, ListingReportsAvailabilityInTableOrder) {
  program("tools/npm");
  search({root_ / "tools"});
  const auto listing = describe_command_presets(workspace_, sources_);
  ASSERT_EQ(listing.presets.size(), 12u);
  EXPECT_EQ(listing.execution_boundary, kSeatbeltExecutionBoundary);
  for (const auto& status : listing.presets) {
    // Availability follows the program, so one npm stub makes every npm preset available and
    // leaves the cargo and python ones without.
    const bool npm = status.preset->macos_program == "npm";
    EXPECT_EQ(status.available, npm) << status.preset->id;
    EXPECT_EQ(status.unavailable_reason.has_value(), !npm);
  }
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(command_preset_status_json(listing.presets[0]).dump(),
            R"({"id":"npmTest","display":"npm test","argv":["test"],"available":true,"unavailableReason":null,)"
            R"("defaultTimeoutMs":120000,"maxTimeoutMs":600000})");
  EXPECT_EQ(command_preset_status_json(listing.presets[7])["unavailableReason"],
            "The executable for this allowlisted preset was not found in a trusted absolute PATH entry.");
}

TEST_F(PresetResolutionTest, RuntimesDetectedOutsideTheWorkspaceOnly) {
  program("workspace/bin/node");
  program("noexec/node", fs::perms(0644));
  program("later/python3");
  fs::create_symlink(workspace_ / "bin", root_ / "ws-link");
  // The three entries fail in turn for lying in the workspace, for leading into it through a link,
  // and for lacking the execute bit. python3 exists in later/, but that directory is not searched
  // yet.
  search({workspace_ / "bin", root_ / "ws-link", root_ / "noexec"});
  auto none = detect_workspace_runtimes(workspace_, sources_);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_FALSE(none[0].detected);
  EXPECT_FALSE(none[1].detected);

  program("later/node");
  search({workspace_ / "bin", root_ / "later"});
  auto both = detect_workspace_runtimes(workspace_, sources_);
  EXPECT_TRUE(both[0].detected);
  EXPECT_TRUE(both[1].detected);  // through python3
  EXPECT_EQ(workspace_runtimes_json(both).dump(),
            R"({"runtimes":[{"id":"node","detected":true,"versionVerified":false,"bundled":false},)"
            R"({"id":"python","detected":true,"versionVerified":false,"bundled":false}],)"
            R"("processesStarted":false,"executionAuthorityGranted":false})");

  // The search path is unchanged; with python3 gone, the plain name python must be enough.
  fs::remove(root_ / "later" / "python3");
  program("later/python");
  EXPECT_TRUE(detect_workspace_runtimes(workspace_, sources_)[1].detected);
}

}  // namespace
}  // namespace zarim
