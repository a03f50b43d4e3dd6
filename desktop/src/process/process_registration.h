#pragma once
// Process registrations: one entry in the ProcessRegistrationTable for every
// pending or active process run, and the single handle that its starter holds
// and finally hands to run_contained_process. The entry's shared cells are the
// only way anything outside the run reaches the process: the runner publishes
// the pid and process group into them and polls the stop flag; stop commands,
// grant revocation, workspace close and the revocation of local authorities
// set the stop flag; the browser tool reads the running flag and the ids.
//
// Two registrations are the same only when they share the stop-flag object; a
// later registration of the same runId always gets new cells.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/result.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

struct WorkspaceSession;

struct ProcessRegistrationEntry {
  std::string workspace_id;  // the workspace generation that started the run
  std::optional<std::string> mission_grant_id;
  // Set by an atomic swap, so each request to stop is counted once; never
  // cleared.
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::int32_t>> pid = std::make_shared<std::atomic<std::int32_t>>(0);
  std::shared_ptr<std::atomic<std::int32_t>> process_group = std::make_shared<std::atomic<std::int32_t>>(0);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
};

// The mission grant a run was authorised by.
struct RegistrationGrant {
  std::string grant_id;
  SystemTime deadline;
};

// A registration's running flag kept set past the registration's release;
// it is cleared by clear() or when the hold goes. Move-only.
class RunningFlagHold {
 public:
  RunningFlagHold() = default;
  explicit RunningFlagHold(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  RunningFlagHold(RunningFlagHold&& other) noexcept : flag_(std::move(other.flag_)) {}
  RunningFlagHold& operator=(RunningFlagHold&& other) noexcept;
  RunningFlagHold(const RunningFlagHold&) = delete;
  RunningFlagHold& operator=(const RunningFlagHold&) = delete;
  ~RunningFlagHold() { clear(); }

  // Later calls do nothing.
  void clear();

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// The one handle of a registration: move-only; releasing it (destruction or
// release()) clears the running flag (unless it is held, see
// hold_running_flag), then removes the table's entry when the entry still
// holds this handle's stop flag.
class ProcessRegistration {
 public:
  ProcessRegistration(ProcessRegistration&& other) noexcept = default;
  ProcessRegistration& operator=(ProcessRegistration&& other) noexcept;
  ProcessRegistration(const ProcessRegistration&) = delete;
  ProcessRegistration& operator=(const ProcessRegistration&) = delete;
  ~ProcessRegistration() { release(); }

  const std::string& run_id() const { return run_id_; }
  const std::string& workspace_id() const { return cells_.workspace_id; }
  const std::optional<std::string>& mission_grant_id() const { return cells_.mission_grant_id; }
  const std::optional<SystemTime>& grant_deadline() const { return grant_deadline_; }
  const ProcessRegistrationEntry& cells() const { return cells_; }
  const std::shared_ptr<ProcessRegistrationTable>& table() const { return table_; }

  // remove_run_registration; later calls do nothing.
  void release();

  // From now on the running flag is cleared by the returned hold, not by
  // release(): a run whose end is learnt from the flag (a browser session
  // serving it) can say how it ended before anyone learns that it has. An
  // empty hold when the registration is released or its flag held already.
  RunningFlagHold hold_running_flag();

 private:
  friend Result<ProcessRegistration> register_process(const WorkspaceSession&, std::string,
                                                      std::shared_ptr<ProcessRegistrationTable>,
                                                      std::optional<RegistrationGrant>);
  ProcessRegistration() = default;

  std::string run_id_;
  std::optional<SystemTime> grant_deadline_;
  std::shared_ptr<ProcessRegistrationTable> table_;
  ProcessRegistrationEntry cells_;  // the same cell objects as the entry's
  bool running_held_ = false;
};

// Enters runId for the session's workspace (and grant): workspace_not_open
// when the session is no longer active, run_id_in_use when runId is taken.
// A refusal leaves the table unchanged.
Result<ProcessRegistration> register_process(const WorkspaceSession& session, std::string run_id,
                                             std::shared_ptr<ProcessRegistrationTable> table,
                                             std::optional<RegistrationGrant> grant);

// The registration must be for exactly this run: runId, then workspaceId,
// compared byte for byte; else process_registration_binding_mismatch.
Status check_registration_binding(const ProcessRegistration& registration, std::string_view workspace_id,
                                  std::string_view run_id);

// Sets the stop flag of runId's entry; whether there was one.
bool request_process_stop(ProcessRegistrationTable& table, std::string_view run_id);

// The same for a stop of one workspace, in one critical section: a runId
// registered for another workspace id is refused (command_workspace_mismatch)
// and not signalled, so a run entered in between under the same runId by
// another workspace is never stopped. Whether a registration was flagged.
Result<bool> request_workspace_process_stop(ProcessRegistrationTable& table, std::string_view workspace_id,
                                            std::string_view run_id);

// The components of a relative path as text (invalid UTF-8 replaced by
// U+FFFD) joined by "/"; "." for the empty path.
std::string portable_path_text(const std::filesystem::path& relative);

}  // namespace zarim
