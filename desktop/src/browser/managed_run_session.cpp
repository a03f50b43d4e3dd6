#include "desktop/src/browser/managed_run_session.h"

#include "desktop/src/process/run_registries.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

BrowserStartOutcome start_browser_session_for_managed_run(
    const AppState& state, const WorkspaceSession& workspace, const browser_link::LoopbackOrigin& origin,
    std::string_view managed_run_id, std::uint16_t viewport_width, std::uint16_t viewport_height) {
  // The copy shares the run registration's cells; the registry's lock is
  // released before the session starts.
  const auto run = find_managed_run(*state.managed_commands, workspace.info.id, managed_run_id);
  if (!run) {
    return BrowserStartFailure(browser_link::BrowserErrorCode::kInvalidTransition, StartObstacle::kRunNotRunning);
  }
  return start_browser_session(*state.browser_sessions, workspace, run->process, origin, managed_run_id,
                               viewport_width, viewport_height);
}

}  // namespace zarim
