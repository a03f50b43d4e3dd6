// The capability and authority commands as the page calls them, through the
// IPC driver, with copies of the build tree's launcher in every state the
// launcher check must refuse.

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/lib/json.h"
#include "desktop/tools/ipc_driver/testing/driver_process.h"

namespace zarim {
namespace {

namespace fs = std::filesystem;
using fs::perms;

class ProcessCommandsThroughDriver : public testing::DriverProcessTest {
 protected:
  Json call(const std::string& command, const std::string& env) {
    auto lines = run({"{\"cmd\":\"" + command + "\"}"}, env);
    EXPECT_EQ(lines.size(), 1u);
    auto parsed = json_parse_keeping_duplicates(lines.empty() ? "null" : lines[0]);
    return parsed ? *parsed : Json();
  }
  fs::path copy(const std::string& name, perms p) {
    fs::path dir = home() / "launchers";
    fs::create_directories(dir);
    fs::path path = dir / name;
    fs::copy_file(ZARIM_SANDBOX_LAUNCHER_PATH, path);
    fs::permissions(path, p);
    return path;
  }
  static std::string with(const fs::path& launcher) { return "ZARIM_DRIVER_SANDBOX_LAUNCHER='" + launcher.string() + "'"; }

  static constexpr perms kGood = perms::owner_all | perms::group_read | perms::group_exec | perms::others_read |
                                 perms::others_exec;
};

TEST_F(ProcessCommandsThroughDriver, RefusedLaunchersLeaveFullHostExecutionOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "a launcher passes the owner check only when root's";
  fs::path good = copy("good", kGood);
  fs::path nobody = copy("nobody", kGood);
  ASSERT_EQ(::chown(nobody.c_str(), 65534, 65534), 0);
  fs::create_symlink(good, home() / "launchers" / "link");
  struct Case {
    std::string name;
    std::string env;
  };
  const Case cases[] = {
      {"group-writable", with(copy("group-writable", kGood | perms::group_write))},
      {"not root's", with(nobody)},
      {"a link", with(home() / "launchers" / "link")},
      {"not executable", with(copy("not-executable", perms::owner_read | perms::owner_write))},
      {"none named", ""},
  };
  for (const auto& c : cases) {
    Json capability = call("get_command_execution_capability", c.env);
    ASSERT_TRUE(capability.contains("ok")) << c.name << capability.dump();
    EXPECT_EQ(capability["ok"]["supportedPermissionModes"], Json({"full"})) << c.name;
    EXPECT_EQ(capability["ok"]["statusCode"], "macos_full_host_execution_only") << c.name;
    EXPECT_EQ(capability["ok"]["workspaceSandboxAvailable"], false) << c.name;
    Json foundation = call("get_windows_sandbox_foundation_status", c.env);
    EXPECT_EQ(foundation["ok"]["statusCode"], "macos_seatbelt_unavailable") << c.name;
    EXPECT_EQ(foundation["ok"]["supportedModes"], Json::array()) << c.name;
    EXPECT_EQ(foundation["ok"]["releaseApproved"], false) << c.name;
  }
}

TEST_F(ProcessCommandsThroughDriver, AGoodLauncherMakesCommandExecutionReady) {
  if (::geteuid() != 0) GTEST_SKIP() << "a launcher passes the owner check only when root's";
  fs::path good = copy("good", kGood);
  Json capability = call("get_command_execution_capability", with(good));
  ASSERT_TRUE(capability.contains("ok")) << capability.dump();
  const Json& r = capability["ok"];
  EXPECT_EQ(r["statusCode"], "macos_command_execution_ready");
  EXPECT_EQ(r["shells"], Json({"zsh", "bash"}));
  EXPECT_EQ(r["supportedPermissionModes"], Json({"ask", "trusted", "full"}));
  EXPECT_EQ(r["available"], true);
  EXPECT_EQ(r["workspaceSandboxAvailable"], true);
  Json foundation = call("get_windows_sandbox_foundation_status", with(good));
  EXPECT_EQ(foundation["ok"]["statusCode"], "macos_seatbelt_ready");
  EXPECT_EQ(foundation["ok"]["runnerExecutionAvailable"], true);
}

TEST_F(ProcessCommandsThroughDriver, AuthorityCommands) {
  const std::string unconfigured =
      R"({"error":{"code":"windows_execution_authority_unconfigured","message":"The reviewed Windows execution authority key is UNCONFIGURED."}})";
  const std::string revoked =
      R"({"ok":{"installed":false,"authorityKind":null,"expiresUnixMs":null,"bindingSha256":null,"payloadSha256":null,"productionCapabilityEnabled":false,"statusCode":"authority_revoked"}})";
  auto lines = run({R"({"cmd":"get_windows_execution_authority_challenge"})",
                    R"({"cmd":"get_windows_execution_authority_status"})",
                    R"({"cmd":"clear_windows_execution_authority"})",
                    R"({"cmd":"clear_windows_execution_authority","args":{}})",
                    R"({"cmd":"get_windows_execution_authority_challenge"})",
                    R"({"cmd":"get_windows_execution_authority_status"})"});
  EXPECT_EQ(lines, (std::vector<std::string>{unconfigured, unconfigured, revoked, revoked, unconfigured, unconfigured}));
}

}  // namespace
}  // namespace zarim
