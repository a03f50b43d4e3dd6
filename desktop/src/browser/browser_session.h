#pragma once
// A browser session, as far as closing a workspace reads it, and its removal
// from the registry.

#include <string>
#include <string_view>

#include "desktop/src/state/app_state.h"

namespace zarim {

struct BrowserSession {
  std::string session_id;
  std::string workspace_id;
};

// Removes the session under the registry's lock; dropping the removed handle
// stops the session's worker. An id that is not registered changes nothing.
// Never fails.
void remove_browser_session(BrowserSessionRegistry& registry, std::string_view session_id);

}  // namespace zarim
