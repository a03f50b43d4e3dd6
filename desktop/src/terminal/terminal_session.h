#pragma once
// An interactive terminal session, as far as closing a workspace and revoking
// local authorities read it, and its removal from the registry.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

struct TerminalSession {
  std::string session_id;
  std::string workspace_id;
  // Cleared when the session is closed; the session's reader and waiter watch
  // it. The session's child process ends when the last holder of its handles
  // lets them go.
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
};

// Removes a session of `workspace_id` from the registry and clears its alive
// flag: closed true. An id that is not registered: closed false.
//   "terminal_workspace_mismatch" when the session belongs to another workspace
//   (it stays registered).
Result<bool> remove_terminal_session(TerminalSessionRegistry& registry, std::string_view workspace_id,
                                     std::string_view session_id);

}  // namespace zarim
