#include "desktop/src/terminal/terminal_session.h"

namespace zarim {

Result<bool> remove_terminal_session(TerminalSessionRegistry& registry, std::string_view workspace_id,
                                     std::string_view session_id) {
  std::shared_ptr<TerminalSession> removed;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.entries.find(std::string(session_id));
    if (it == registry.entries.end()) return false;
    if (it->second && it->second->workspace_id != workspace_id) {
      return new_api_error("terminal_workspace_mismatch",
                           "The terminal session belongs to another workspace.");
    }
    removed = std::move(it->second);
    registry.entries.erase(it);
  }
  // Dropped outside the registry lock: ending a session may take a moment.
  if (removed) removed->alive->store(false);
  return true;
}

}  // namespace zarim
