#pragma once
// The runner foundation status's members, in the order they are written: a
// caller that checks the reply's shape refuses anything more, less or
// reordered. Written out here, apart from the code that writes them, for the
// tests of that reply.

#include <string>
#include <vector>

namespace zarim::testing {

inline const std::vector<std::string> kFoundationStatusMembers = {
    "foundationLinked",        "releaseServiceCompiled",     "webviewHostCompiled",
    "webview2Available",       "webview2Version",            "browserRuntimeAvailable",
    "browserRuntimeVersion",   "browserRuntimeEngine",       "packagedRunnerBound",
    "packagedRunnerPresent",   "packagedRunnerHashVerified", "sandboxIdentityLauncherCompiled",
    "runtimeSetupReaderCompiled", "authenticatedPipeReady",  "sessionAuthorityReady",
    "navigationPolicyReady",   "sandboxCapabilityReady",     "signedPublisherVerified",
    "releaseApproved",         "capabilityAdvertised",       "runnerExecutionAvailable",
    "executionBoundary",       "statusCode"};

}  // namespace zarim::testing
