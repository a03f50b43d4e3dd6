#include "desktop/src/browser/browser_session.h"

#include <memory>

namespace zarim {

void remove_browser_session(BrowserSessionRegistry& registry, std::string_view session_id) {
  std::shared_ptr<BrowserSession> removed;
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.sessions.find(std::string(session_id));
    if (it == registry.sessions.end()) return;
    removed = std::move(it->second);
    registry.sessions.erase(it);
  }
  // The session's worker stops as its handle goes, outside the lock.
}

}  // namespace zarim
