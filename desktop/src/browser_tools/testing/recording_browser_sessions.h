#pragma once
// A browser-session registry stand-in for tests: sessions are records the
// test sets up, every command that would reach a runner is recorded, and each
// answer is the one the test queued (or a plain default for the command).

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/browser_tools/browser_session_port.h"

namespace zarim::testing {

struct RecordedBrowserCommand {
  std::string workspace_id;
  std::string session_id;  // empty for a start
  browser_link::BrowserCommand command;
};

class RecordingBrowserSessions final : public BrowserSessionPort {
 public:
  struct Session {
    std::string workspace_id;
    std::optional<browser_link::SessionStatus> status;
    std::optional<browser_link::SnapshotProjection> snapshot;
  };

  // A ready session at navigation generation 1, action sequence 0, with an
  // active snapshot "snapshot-00000001" of an enabled textbox "node-00000000001"
  // ("textbox", "Имя") and button "node-00000000002" ("button", "Send"), and a
  // disabled button "node-00000000003".
  void add_ready_session(const std::string& session_id, const std::string& workspace_id,
                         const std::string& origin = "http://127.0.0.1:4173");
  void set_session(const std::string& session_id, Session session);
  // Runs `change` on the session's record under the lock.
  template <class F>
  void change_session(const std::string& session_id, F change) {
    std::lock_guard lock(mutex_);
    change(sessions_.at(session_id));
  }

  // The next answer of send_request (first queued, first used).
  void queue_reply(BrowserOutcome<BrowserSessionReply> reply);
  // The next answer of start_session; default: a new session id and a ready status.
  void queue_start(BrowserStartOutcome started);

  std::vector<RecordedBrowserCommand> take_commands();

  BrowserStartOutcome start_session(const WorkspaceSession& workspace,
                                                      const ProcessRegistrationEntry& process,
                                                      const browser_link::LoopbackOrigin& origin,
                                                      std::string_view managed_run_id, std::uint16_t viewport_width,
                                                      std::uint16_t viewport_height) override;
  BrowserOutcome<BrowserSessionReply> send_request(std::string_view workspace_id, std::string_view session_id,
                                                   browser_link::BrowserCommand command) override;
  bool visit_session_cache(std::string_view session_id,
                           const std::function<void(const BrowserSessionCacheView&)>& visit) override;
  // Removes the session and records its id.
  void end_unanswered_start(std::string_view session_id) override;
  std::vector<std::string> ended_unanswered();

  static browser_link::SessionStatus ready_status(const std::string& session_id, const std::string& origin);
  static browser_link::SnapshotProjection sample_snapshot();

 private:
  std::mutex mutex_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::deque<BrowserOutcome<BrowserSessionReply>> replies_;
  std::deque<BrowserStartOutcome> starts_;
  std::vector<RecordedBrowserCommand> commands_;
  std::vector<std::string> ended_unanswered_;
};

}  // namespace zarim::testing
