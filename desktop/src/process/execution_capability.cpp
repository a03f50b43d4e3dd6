/*
 * Builds two capability replies from booleans the caller has already worked out; nothing is probed
 * here. The first reply needs both shells before it offers a mode, and the launcher then decides
 * between sandboxed and full-host execution. The second depends on the launcher alone. Members are
 * inserted in the order in which they are reported.
 */
#include "desktop/src/process/execution_capability.h"

namespace zarim {

Json execution_capability_reply(bool launcher_ok, bool zsh, bool bash) {
  Json shells = Json::array();
  if (zsh) shells.push_back("zsh");
  if (bash) shells.push_back("bash");
  // One shell is not enough: with zsh alone, "shells" lists it, yet "available" is false and no
  // mode is offered.
  const bool both = zsh && bash;
  Json modes = Json::array();
  // At most one of these two conditions holds. With a shell missing neither does, and the list
  // stays an empty array.
  if (both && launcher_ok) modes = {"ask", "trusted", "full"};
  if (both && !launcher_ok) modes = {"full"};
  const bool sandboxed = both && launcher_ok;
  Json reply = Json::object();
  reply["available"] = both;
  reply["platform"] = "macos";
  reply["shells"] = std::move(shells);
  reply["supportedPermissionModes"] = std::move(modes);
  reply["workspaceSandboxAvailable"] = sandboxed;
  reply["fullHostAvailable"] = both;
  reply["workspaceSandboxExecutionBoundary"] = kWorkspaceSandboxBoundary;
  reply["fullHostExecutionBoundary"] = kFullHostBoundary;
  // The full-host text is also the fallback when no execution is available, so read it together
  // with "available".
  reply["executionBoundary"] = sandboxed ? kWorkspaceSandboxBoundary : kFullHostBoundary;
  // A missing shell is tested first and outranks the launcher: launcher true, zsh true, bash false
  // gives "macos_system_shell_unavailable".
  reply["statusCode"] = !both        ? "macos_system_shell_unavailable"
                        : sandboxed ? "macos_command_execution_ready"
                                    : "macos_full_host_execution_only";
  return reply;
}

Json sandbox_foundation_reply(bool launcher_ok) {
  const bool l = launcher_ok;
  Json reply = Json::object();
  reply["foundationLinked"] = true;
  reply["lowAuthorityRuntimeCompiled"] = true;
  // Fixed at false whatever the launcher's state; the order of the names is their order in the
  // reply.
  for (const char* name :
       {"authenticatedRunnerCompiled", "separateAccountLauncherCompiled", "packagedSetupBound",
        "packagedSetupPresent", "packagedSetupHashVerified", "packagedRunnerBound", "packagedRunnerPresent",
        "packagedRunnerHashVerified", "packagedBrokerBound", "packagedBrokerPresent", "packagedBrokerHashVerified"}) {
    reply[name] = false;
  }
  reply["releaseApproved"] = l;
  reply["capabilityAdvertised"] = l;
  // Without the launcher this is an empty array and not null, so readers can treat the member as a
  // list in both cases.
  reply["supportedModes"] = l ? Json{"macos_seatbelt_workspace_write_scope", "private_per_run_temporary_directory",
                                     "process_group_tree_cleanup", "native_command_confirmation"}
                              : Json::array();
  reply["setupMutationsAvailable"] = false;
  reply["runnerExecutionAvailable"] = l;
  reply["onlineAtomicGrantAvailable"] = false;
  reply["executionBoundary"] =
      l ? "macos_seatbelt_workspace_writes_system_reads_network_process_group" : "macos_seatbelt_launcher_unavailable";
  reply["statusCode"] = l ? "macos_seatbelt_ready" : "macos_seatbelt_unavailable";
  return reply;
}

}  // namespace zarim
