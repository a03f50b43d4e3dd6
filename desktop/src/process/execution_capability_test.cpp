/*
 * Pins both capability replies for chosen launcher and shell states, including the order of their
 * members. The first reply is compared as dumped text against an expected object built by hand;
 * the second is checked by its key list and then by groups of values. The lengths of the two
 * boundary texts are pinned separately.
 */
#include "desktop/src/process/execution_capability.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(ExecutionCapability, BoundaryTextsHaveTheirLengths) {
  // The texts are joined from several literals, so a space lost or doubled at a seam shows up as a
  // changed length. The reply test could not notice, because it takes its expected text from the
  // same constants.
  EXPECT_EQ(kWorkspaceSandboxBoundary.size(), 199u);
  EXPECT_EQ(kFullHostBoundary.size(), 247u);
}

TEST(ExecutionCapability, ReplyForEachLauncherAndShellState) {
  const std::string sandbox(kWorkspaceSandboxBoundary);
  const std::string host(kFullHostBoundary);
  // One row holds the three inputs followed by what the reply should say for them. "available"
  // also serves as the expected "fullHostAvailable", since both follow from having the two shells.
  struct Case {
    bool launcher, zsh, bash;
    bool available, sandboxed;
    Json shells, modes;
    std::string boundary, status;
  };
  // The first two rows have both shells and differ in the launcher alone. The next two lack one
  // shell each while the launcher is fine, which shows that a good launcher does not make up for a
  // missing shell. The last row has nothing.
  const Case cases[] = {
      {true, true, true, true, true, {"zsh", "bash"}, {"ask", "trusted", "full"}, sandbox,
       "macos_command_execution_ready"},
      {false, true, true, true, false, {"zsh", "bash"}, {"full"}, host, "macos_full_host_execution_only"},
      {true, true, false, false, false, {"zsh"}, Json::array(), host, "macos_system_shell_unavailable"},
      {true, false, true, false, false, {"bash"}, Json::array(), host, "macos_system_shell_unavailable"},
      {false, false, false, false, false, Json::array(), Json::array(), host, "macos_system_shell_unavailable"},
  };
  for (const auto& c : cases) {
    // Filled in the reply's own order, because the comparison below is between texts and a
    // different order would fail it.
    Json expected = Json::object();
    expected["available"] = c.available;
    expected["platform"] = "macos";
    expected["shells"] = c.shells;
    expected["supportedPermissionModes"] = c.modes;
    expected["workspaceSandboxAvailable"] = c.sandboxed;
    expected["fullHostAvailable"] = c.available;
    expected["workspaceSandboxExecutionBoundary"] = sandbox;
    expected["fullHostExecutionBoundary"] = host;
    expected["executionBoundary"] = c.boundary;
    expected["statusCode"] = c.status;
    // Three rows share the "unavailable" status, so the status printed on a failure does not by
    // itself identify the row.
    EXPECT_EQ(json_dump(execution_capability_reply(c.launcher, c.zsh, c.bash)), json_dump(expected)) << c.status;
  }
}

TEST(SandboxFoundation, FollowsTheLauncherAndKeepsWindowsFactsFalse) {
  for (bool l : {true, false}) {
    Json r = sandbox_foundation_reply(l);
    // Keys are collected in iteration order, so the comparison with the vector catches a moved,
    // missing or additional member.
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "foundationLinked", "lowAuthorityRuntimeCompiled", "authenticatedRunnerCompiled",
                        "separateAccountLauncherCompiled", "packagedSetupBound", "packagedSetupPresent",
                        "packagedSetupHashVerified", "packagedRunnerBound", "packagedRunnerPresent",
                        "packagedRunnerHashVerified", "packagedBrokerBound", "packagedBrokerPresent",
                        "packagedBrokerHashVerified", "releaseApproved", "capabilityAdvertised", "supportedModes",
                        "setupMutationsAvailable", "runnerExecutionAvailable", "onlineAtomicGrantAvailable",
                        "executionBoundary", "statusCode"}));
    EXPECT_EQ(r["foundationLinked"], true);
    EXPECT_EQ(r["lowAuthorityRuntimeCompiled"], true);
    // These thirteen stay false on both passes of the loop, so a launcher that works must not
    // switch any of them on.
    for (const char* k : {"authenticatedRunnerCompiled", "separateAccountLauncherCompiled", "packagedSetupBound",
                          "packagedSetupPresent", "packagedSetupHashVerified", "packagedRunnerBound",
                          "packagedRunnerPresent", "packagedRunnerHashVerified", "packagedBrokerBound",
                          "packagedBrokerPresent", "packagedBrokerHashVerified", "setupMutationsAvailable",
                          "onlineAtomicGrantAvailable"}) {
      EXPECT_EQ(r[k], false) << k;
    }
    // These three mirror the launcher's result, so the loop variable itself is the expected value.
    for (const char* k : {"releaseApproved", "capabilityAdvertised", "runnerExecutionAvailable"}) EXPECT_EQ(r[k], l);
    EXPECT_EQ(r["supportedModes"].size(), l ? 4u : 0u);
    EXPECT_EQ(r["statusCode"], l ? "macos_seatbelt_ready" : "macos_seatbelt_unavailable");
    EXPECT_EQ(r["executionBoundary"], l ? "macos_seatbelt_workspace_writes_system_reads_network_process_group"
                                        : "macos_seatbelt_launcher_unavailable");
  }
}

}  // namespace
}  // namespace zarim
