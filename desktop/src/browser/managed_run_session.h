#pragma once
// A browser session for a managed run named by its run id: the run is found
// in the managed-run registry of the workspace, and its registration's cells
// are what the session is bound to.

#include <cstdint>
#include <string_view>
#include <variant>

#include "desktop/src/browser/browser_session_registry.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

// kInvalidTransition when the workspace has no such run (unknown, of another
// workspace or no longer retained); otherwise start_browser_session.
BrowserStartOutcome start_browser_session_for_managed_run(
    const AppState& state, const WorkspaceSession& workspace, const browser_link::LoopbackOrigin& origin,
    std::string_view managed_run_id, std::uint16_t viewport_width, std::uint16_t viewport_height);

}  // namespace zarim
