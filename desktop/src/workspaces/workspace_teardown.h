#pragma once
// Closing one workspace: every authority bound to it ends (registry entry and
// active flag, root-lock share, computer-location access, full access,
// mission grants, browser sessions, processes, terminals, run records), and
// the close returns only after the filesystem operation still running in it
// has finished, unless that operation only reads, or writes and has not
// returned within the table's bound (RootLock): such a write may wait in the
// kernel for as long as a silent mount likes, and records its outcome
// whenever it returns. The per-workspace steps are shared with the
// revocation of all local authorities. None of these operations fails.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

// The root locks a close or a revocation found held, when it deactivated
// their workspaces, by the filesystem operations or git commands still
// running there, other than reads (RootLock): a read is not waited for, a
// write only within the bound. Waiting for them is a step of its own: neither a registry
// lock nor the thread that delivered the command (the window's) ever waits on
// a folder, which a mount that never answers can hold as long as it likes.
// The table entry of a folder whose last session closed stays (open by no
// session) until its lock is released, so that a session opened on the same
// folder meanwhile shares the lock the running operation holds; a write
// outwaited no longer leaves it there until a later close finds it released.
class HeldRoots {
 public:
  bool empty() const { return held_.empty() && grants_.empty(); }
  // A revoked grant whose execution lock an operation holds now, to wait for
  // within `bound` before flagging what it started under the grant.
  void await_grant(std::shared_ptr<MissionGrant> grant, std::shared_ptr<ProcessRegistrationTable> processes,
                   std::chrono::steady_clock::duration bound) {
    grants_.push_back({std::move(grant), std::move(processes), bound});
  }
  // Until every operation that held one of them, other than a read, has let
  // it go, or held it for the table's bound if it writes; the entries kept
  // for those that let go then leave the table.
  void wait() const;

 private:
  friend class RootLockShares;
  struct Held {
    std::shared_ptr<RootLock> lock;
    std::shared_ptr<RootLockTable> table;  // with the entry kept, else none
    std::string identity;
    std::chrono::steady_clock::duration write_bound;
  };
  std::vector<Held> held_;
  // Revoked grants whose execution lock an operation held: once it lets go
  // (within the bound), what it started under the grant is flagged too.
  struct HeldGrant {
    std::shared_ptr<MissionGrant> grant;
    std::shared_ptr<ProcessRegistrationTable> processes;
    std::chrono::steady_clock::duration bound;
  };
  std::vector<HeldGrant> grants_;
};

struct WorkspaceCloseOutcome {
  bool closed = false;  // the id named an open entry of the registry
  // Registrations of the workspace whose stop flag this close set, plus the
  // browser sessions whose runner it stopped, plus the terminal sessions it
  // closed.
  std::uint64_t stopped_processes = 0;
};

// The sixteen ordered steps, under RegistrationLock throughout; one registry
// lock at a time; the workspace's root lock is awaited last. Blocks while a
// filesystem operation holds the root lock, unless `held` is given: the root
// lock, when held, is added to it instead, for the caller to await once it
// has let go of every lock of its own.
WorkspaceCloseOutcome close_workspace_sessions(const AppState& state, std::string_view workspace_id,
                                               HeldRoots* held = nullptr);

// The root lock table's part in a close and a revocation (HeldRoots).
class RootLockShares {
 public:
  // Lowers the open count of the workspace's root and drops the table's
  // entry when the last session of that root goes, keeping it (with no
  // session) while its lock is held, when `held` is given.
  static void release(const std::shared_ptr<RootLockTable>& table, const std::string& workspace_id,
                      HeldRoots* held);
  // Empties the table but for the entries whose lock is held, when `held`
  // is given (they stay, with no session, until released).
  static void clear(const std::shared_ptr<RootLockTable>& table, HeldRoots* held);
  // Adds `lock` to `held` when it is held now, other than by a read (no
  // table entry kept), to be waited for within the table's write bound.
  static void await(const RootLockTable& table, const std::shared_ptr<RootLock>& lock, HeldRoots& held);
  // Waits for `lock` here, as HeldRoots::wait does.
  static void wait(const RootLockTable& table, const RootLock& lock);
};

// Ends the workspace's mission grants by the revocation pattern
// (revoke_mission_grants), waiting for the operation a grant authorises now
// within the root lock table's write bound: given `held`, not here but in
// its wait, the processes started under the grant flagged both now and then.
void revoke_workspace_mission_grants(const AppState& state, std::string_view workspace_id,
                                     HeldRoots* held = nullptr);

struct StoppedBrowserSessions {
  std::uint64_t found = 0;
  // Those still running: each had its runner, a process this stop ends.
  std::uint64_t running = 0;
};

// Removes the workspace's browser sessions.
StoppedBrowserSessions stop_workspace_browser_sessions(BrowserSessionRegistry& sessions,
                                                       std::string_view workspace_id);

// Closes the workspace's terminal sessions; returns how many were reported
// closed (a session that cannot be closed is skipped).
std::uint64_t close_workspace_terminal_sessions(TerminalSessionRegistry& terminals,
                                                std::string_view workspace_id);

}  // namespace zarim
