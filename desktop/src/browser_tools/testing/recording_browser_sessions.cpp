/*
 * Answers browser-session calls from memory while recording the commands it is given. A test fills
 * the session map or queues outcomes, runs the code under test, then takes the recorded commands
 * and checks them. Starts and requests have separate queues; a queued outcome is used before the
 * default and leaves the session map untouched. One non-recursive mutex guards the map, the queues
 * and the records, so code running under it must not call back into a locking method.
 */
#include "desktop/src/browser_tools/testing/recording_browser_sessions.h"

#include "desktop/src/lib/crypto.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim::testing {

using browser_link::BrowserErrorCode;

browser_link::SessionStatus RecordingBrowserSessions::ready_status(const std::string& session_id,
                                                                   const std::string& origin) {
  // Fixed values let a test predict the answers: navigation generation 1 with action sequence 0
  // makes the first default click answer 1 and 1. start_session overwrites the run id and the
  // snapshot flag.
  browser_link::SessionStatus status;
  status.session_id = session_id;
  status.workspace_generation = 1;
  status.managed_run_id = "managed-run-0001";
  status.origin = origin;
  status.phase = browser_link::SessionPhase::kReady;
  status.navigation_generation = 1;
  status.action_sequence = 0;
  status.snapshot_active = true;
  return status;
}

browser_link::SnapshotProjection RecordingBrowserSessions::sample_snapshot() {
  browser_link::SnapshotProjection snapshot;
  snapshot.snapshot_id = "snapshot-00000001";
  snapshot.title = "Форма";
  snapshot.path = "/";
  // The heading has no node id, so only the three controls below it can be named in a click or
  // fill. The last member is false for the disabled button alone.
  snapshot.nodes = {
      {std::nullopt, "heading", "Форма", "", 0, true},
      {"node-00000000001", "textbox", "Имя", "", 1, true},
      {"node-00000000002", "button", "Send", "Send", 1, true},
      {"node-00000000003", "button", "Disabled", "", 1, false},
  };
  return snapshot;
}

void RecordingBrowserSessions::add_ready_session(const std::string& session_id, const std::string& workspace_id,
                                                 const std::string& origin) {
  // No lock is taken here because set_session takes it; locking twice would deadlock.
  set_session(session_id, Session{workspace_id, ready_status(session_id, origin), sample_snapshot()});
}

void RecordingBrowserSessions::set_session(const std::string& session_id, Session session) {
  std::lock_guard lock(mutex_);
  // An existing record under the same id is replaced whole, including its status and snapshot.
  sessions_[session_id] = std::move(session);
}

void RecordingBrowserSessions::queue_reply(BrowserOutcome<BrowserSessionReply> reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

void RecordingBrowserSessions::queue_start(BrowserStartOutcome started) {
  std::lock_guard lock(mutex_);
  starts_.push_back(std::move(started));
}

std::vector<RecordedBrowserCommand> RecordingBrowserSessions::take_commands() {
  std::lock_guard lock(mutex_);
  // Taking empties the record, so a second call returns only the commands that arrived after the
  // first.
  return std::exchange(commands_, {});
}

BrowserStartOutcome RecordingBrowserSessions::start_session(
    const WorkspaceSession& workspace, const ProcessRegistrationEntry&, const browser_link::LoopbackOrigin& origin,
    std::string_view managed_run_id, std::uint16_t viewport_width, std::uint16_t viewport_height) {
  std::lock_guard lock(mutex_);
  browser_link::StartCommand start;
  start.origin = origin;
  start.managed_run_id = std::string(managed_run_id);
  start.viewport_width = viewport_width;
  start.viewport_height = viewport_height;
  // The command is recorded before the outcome is chosen, so a start that is queued to fail is
  // still seen by the test.
  commands_.push_back({workspace.info.id, "", start});
  // A queued start adds no session, even when it reports success; a test that goes on to use that
  // id must add the record with set_session.
  if (!starts_.empty()) {
    auto started = std::move(starts_.front());
    starts_.pop_front();
    return started;
  }
  const std::string session_id = random_identifier("browser-session");
  auto status = ready_status(session_id, origin.canonical);
  // A newly started session has no snapshot yet, so the flag is cleared and the record's snapshot
  // stays empty, unlike one from add_ready_session.
  status.snapshot_active = false;
  status.managed_run_id = std::string(managed_run_id);
  sessions_[session_id] = Session{workspace.info.id, status, std::nullopt};
  return StartedBrowserSession{session_id, status};
}

void RecordingBrowserSessions::end_unanswered_start(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  if (const auto it = sessions_.find(session_id); it != sessions_.end()) sessions_.erase(it);
  // The id is recorded even when no such session exists, so a test also sees calls for starts
  // whose queued outcome added no record.
  ended_unanswered_.emplace_back(session_id);
}

std::vector<std::string> RecordingBrowserSessions::ended_unanswered() {
  std::lock_guard lock(mutex_);
  // This returns a copy and clears nothing, so repeated calls give the full list again.
  return ended_unanswered_;
}

BrowserOutcome<BrowserSessionReply> RecordingBrowserSessions::send_request(std::string_view workspace_id,
                                                                          std::string_view session_id,
                                                                          browser_link::BrowserCommand command) {
  std::lock_guard lock(mutex_);
  commands_.push_back({std::string(workspace_id), std::string(session_id), command});
  // The queue is shared by all sessions and commands and is read before the session lookup. A
  // queued reply therefore also answers an unknown session, and a stop answered this way leaves
  // its session in the map.
  if (!replies_.empty()) {
    auto reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return BrowserErrorCode::kSessionMismatch;
  // The session exists but belongs to another workspace, which gets a different error from an
  // unknown id.
  if (it->second.workspace_id != workspace_id) return BrowserErrorCode::kWorkspaceDrift;
  const auto& status = it->second.status;
  switch (browser_link::command_kind(command)) {
    case browser_link::BrowserCommandKind::kStatus:
      return BrowserSessionReply{browser_link::StatusResult{status.value_or(browser_link::SessionStatus{})}, {}};
    case browser_link::BrowserCommandKind::kSnapshot:
      // The fixed sample is returned whatever snapshot the record holds; a test that needs another
      // one queues a reply.
      return BrowserSessionReply{browser_link::SnapshotResult{sample_snapshot()}, {}};
    case browser_link::BrowserCommandKind::kClick:
    case browser_link::BrowserCommandKind::kFill:
      // The increased sequence is only reported, not stored: with a stored sequence of 0, two
      // clicks in a row both answer 1. Without a status the answer is generation 0 and sequence 1.
      return BrowserSessionReply{
          browser_link::InteractionResult{browser_link::command_kind(command), status ? status->navigation_generation : 0,
                                          status ? status->action_sequence + 1 : 1},
          {}};
    case browser_link::BrowserCommandKind::kStop: {
      // The status is copied before the erase because the reference points into the record being
      // removed.
      auto stopped = status.value_or(browser_link::SessionStatus{});
      stopped.phase = browser_link::SessionPhase::kStopped;
      sessions_.erase(it);
      return BrowserSessionReply{browser_link::StoppedResult{stopped}, {}};
    }
    default:
      return BrowserErrorCode::kInvalidTransition;
  }
}

bool RecordingBrowserSessions::visit_session_cache(std::string_view session_id,
                                                   const std::function<void(const BrowserSessionCacheView&)>& visit) {
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return false;
  const Session& s = it->second;
  // The view points into the stored record and the lock is held during the visit, so the visitor
  // must not keep the pointers or call back into this object. A missing status or snapshot is
  // passed as null.
  visit(BrowserSessionCacheView{s.workspace_id, s.status ? &*s.status : nullptr, s.snapshot ? &*s.snapshot : nullptr});
  return true;
}

}  // namespace zarim::testing
