/*
 * Puts two implementations behind the session port: one refuses without holding state, the other
 * forwards to the shared session registry. Starts and commands go to the registry's own functions,
 * and their answers are reshaped into the port's types. Cache reads and the ending of unanswered
 * starts look the session up here, under the registry's mutex.
 */
#include "desktop/src/browser_tools/browser_session_port.h"

#include <cstdio>

namespace zarim {

namespace {

class NoBrowserSessions final : public BrowserSessionPort {
 public:
  BrowserStartOutcome start_session(const WorkspaceSession&, const ProcessRegistrationEntry&,
                                                      const browser_link::LoopbackOrigin&, std::string_view,
                                                      std::uint16_t, std::uint16_t) override {
    return BrowserStartFailure(browser_link::BrowserErrorCode::kReleaseGateClosed, StartObstacle::kRunnerNotRecorded);
  }
  BrowserOutcome<BrowserSessionReply> send_request(std::string_view, std::string_view,
                                                   browser_link::BrowserCommand) override {
    // The same code as for a session that does not match, so the tool commands report
    // browser_binding_mismatch and need no separate case for a missing registry.
    return browser_link::BrowserErrorCode::kSessionMismatch;
  }
  bool visit_session_cache(std::string_view, const std::function<void(const BrowserSessionCacheView&)>&) override {
    return false;
  }
  void end_unanswered_start(std::string_view) override {}
};

// Shares ownership of the registry, so the registry lives at least as long as a port that a worker
// still holds.
class RegistryBrowserSessions final : public BrowserSessionPort {
 public:
  explicit RegistryBrowserSessions(std::shared_ptr<BrowserSessionRegistry> registry)
      : registry_(std::move(registry)) {}

  BrowserStartOutcome start_session(const WorkspaceSession& workspace,
                                                      const ProcessRegistrationEntry& process,
                                                      const browser_link::LoopbackOrigin& origin,
                                                      std::string_view managed_run_id, std::uint16_t viewport_width,
                                                      std::uint16_t viewport_height) override {
    return start_browser_session(*registry_, workspace, process, origin, managed_run_id, viewport_width,
                                 viewport_height);
  }

  BrowserOutcome<BrowserSessionReply> send_request(std::string_view workspace_id, std::string_view session_id,
                                                   browser_link::BrowserCommand command) override {
    SessionAnswer answer = send_browser_session_request(*registry_, workspace_id, session_id, command);
    // A code means the request failed and is returned as it is. Otherwise the answer holds an
    // outcome, whose result and image bytes are moved out, not copied.
    if (const auto* code = std::get_if<browser_link::BrowserErrorCode>(&answer)) return *code;
    auto& outcome = std::get<BrowserOperationOutcome>(answer);
    return BrowserSessionReply{std::move(outcome.result), std::move(outcome.screenshot)};
  }

  // Registry lock, then the session's cache lock: the order every reader of
  // a session's cache keeps.
  bool visit_session_cache(std::string_view session_id,
                           const std::function<void(const BrowserSessionCacheView&)>& visit) override {
    std::lock_guard lock(registry_->mutex);
    const auto it = registry_->sessions.find(std::string(session_id));
    // An entry that is null or has no status cache counts as an unknown session, so the visitor is
    // not called.
    if (it == registry_->sessions.end() || !it->second || !it->second->status_cache) return false;
    const BrowserSessionEntry& entry = *it->second;
    std::lock_guard cache_lock(entry.status_cache->mutex);
    const auto& cache = *entry.status_cache;
    // The view points into the entry and its cache. It is valid only while both locks are held, so
    // a visitor that kept a pointer would read state another thread may change.
    visit(BrowserSessionCacheView{entry.workspace_id, cache.status ? &*cache.status : nullptr,
                                  cache.snapshot ? &*cache.snapshot : nullptr});
    return true;
  }

  void end_unanswered_start(std::string_view session_id) override {
    // The lookup has its own scope so that the registry's mutex is free again before the removal,
    // which is handed the same registry.
    bool held = false;
    {
      std::lock_guard lock(registry_->mutex);
      held = registry_->sessions.contains(std::string(session_id));
    }
    if (!held) return;
    // Before the session's own end line, which says the application stopped it.
    std::fprintf(stderr,
                 "zarim: browser session %.*s is ended: the page that started it was reloaded or closed before the "
                 "start's answer reached it, so no page holds its id\n",
                 static_cast<int>(session_id.size()), session_id.data());
    remove_browser_session(*registry_, session_id);
  }

 private:
  std::shared_ptr<BrowserSessionRegistry> registry_;
};

}  // namespace

std::shared_ptr<BrowserSessionPort> registry_browser_sessions(std::shared_ptr<BrowserSessionRegistry> registry) {
  return std::make_shared<RegistryBrowserSessions>(std::move(registry));
}

BrowserSessionPort& no_browser_sessions() {
  // Holds no state: every call answers the same.
  static NoBrowserSessions none;
  // The object lives until the program exits, so a caller may wrap its address in a shared_ptr
  // that owns nothing.
  return none;
}

}  // namespace zarim
