#pragma once
// The registries of background runs: ManagedCommandRegistry (managed runs of
// launch presets) and ShellCommandRegistry (approved shell runs). A record
// outlives its process so that status requests can report on a finished run;
// it leaves only when a later start evicts it, when its workspace is closed or
// when every local authority is revoked.
//
// A record is running while its outcome slot is empty. Each registry retains
// at most 16 records; at most 4 runs of one workspace run at a time, counted
// over both registries. Lock order: OpenWorkspaceRegistry, then
// ManagedCommandRegistry, then ShellCommandRegistry; a slot's own mutex may be
// taken under a registry lock, never the reverse. The ProcessRegistrationTable
// lock is never held together with these.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "desktop/src/lib/api_error.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/process/command_run.h"
#include "desktop/src/process/contained_process.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/process/run_phase.h"
#include "desktop/src/process/system_shell.h"
#include "desktop/src/receipts/receipt_records.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::size_t kMaxRetainedRuns = 16;
inline constexpr std::uint64_t kMaxRunningRunsPerWorkspace = 4;

// One value behind its own mutex, shared by the record, its worker and the
// status readers. Two records hold the same slot only when they share the
// object, which is how a late worker tells that its record was replaced.
template <class T>
class SharedSlot {
 public:
  bool empty() const {
    std::lock_guard lock(mutex_);
    return !value_.has_value();
  }
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
};

// How a managed run ended: its result (stdout and stderr emptied, the output
// is read from the live record) or the error that ended it.
using ManagedRunOutcome = std::variant<CommandRunResult, ApiError>;

// How a shell run ended, without its output.
struct ShellRunResult {
  RunPhase phase = RunPhase::kFailed;
  bool is_error = true;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
  bool cancelled = false;
  std::uint64_t duration_ms = 0;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};
using ShellRunOutcome = std::variant<ShellRunResult, ApiError>;

// A managed run's record, written once at admission; only its shared slots
// change afterwards.
struct ManagedRunEntry {
  std::string workspace_id;
  std::string run_id;
  std::string preset_id;
  std::string display;
  std::string program;  // lossy text
  std::vector<std::string> argv;
  std::string cwd;  // the prepared relative path as text; "" for the root
  std::string command_sha256;
  std::string action_sha256;
  std::shared_ptr<LiveProcessOutput> live_output = std::make_shared<LiveProcessOutput>();
  std::shared_ptr<SharedSlot<ManagedRunOutcome>> outcome = std::make_shared<SharedSlot<ManagedRunOutcome>>();
  std::shared_ptr<SharedSlot<UtcInstant>> completed_at = std::make_shared<SharedSlot<UtcInstant>>();
  std::shared_ptr<SharedSlot<ReceiptSummary>> receipt = std::make_shared<SharedSlot<ReceiptSummary>>();
  UtcInstant started_at;  // creation time of the start receipt
  PermissionMode permission_mode = PermissionMode::kAsk;
  // The shared cells of the run's process registration (stop flag, pid,
  // process group, running flag); they outlive the registration's table entry.
  ProcessRegistrationEntry process;
};

// A shell run's record, written once at admission; only its shared slots
// change afterwards.
struct ShellRun {
  std::string workspace_id;
  std::string run_id;
  std::string command;  // the exact shell text
  std::string cwd;      // display text of the relative directory; "" for the root
  std::string command_sha256;
  std::string action_sha256;
  std::string execution_boundary;
  std::shared_ptr<LiveProcessOutput> live_output = std::make_shared<LiveProcessOutput>();
  std::shared_ptr<SharedSlot<ShellRunOutcome>> result = std::make_shared<SharedSlot<ShellRunOutcome>>();
  std::shared_ptr<SharedSlot<UtcInstant>> completed_at = std::make_shared<SharedSlot<UtcInstant>>();
  std::shared_ptr<SharedSlot<ReceiptSummary>> receipt = std::make_shared<SharedSlot<ReceiptSummary>>();
  UtcInstant started_at;  // admission time of the start receipt
  ShellKind shell = ShellKind::kBash;
  // The shared cells of the run's process registration.
  ProcessRegistrationEntry process;
};

enum class RunKind { kManaged, kShell };

// The running-or-finished state every record of either registry exposes.
bool run_is_finished(const ManagedRunEntry& entry);
bool run_is_finished(const ShellRun& run);

// Records of the workspace whose outcome slot is empty. Caller holds the lock.
std::uint64_t count_running_runs(const ManagedCommandRegistry& registry, std::string_view workspace_id);
std::uint64_t count_running_runs(const ShellCommandRegistry& registry, std::string_view workspace_id);

// (runId, startedAt) of every finished record. Caller holds the lock.
std::vector<std::pair<std::string, UtcInstant>> collect_finished_runs(const ManagedCommandRegistry& registry);
std::vector<std::pair<std::string, UtcInstant>> collect_finished_runs(const ShellCommandRegistry& registry);

// Admits a background run for the session captured when its start began: the
// very session must still be registered and active (workspace_not_open), the
// runId free in both registries (managed_run_id_in_use), fewer than 4 runs of
// the workspace running over both (managed_command_limit_reached), room in the
// record's own registry after evicting finished records oldest-started first
// (managed_command_history_full). The messages differ by kind. A refusal
// leaves both registries as they were, except for evictions already done.
Status reserve_run_slot(const AppState& state, const WorkspaceSession& session, std::string_view run_id,
                        std::shared_ptr<ManagedRunEntry> entry);
Status reserve_run_slot(const AppState& state, const WorkspaceSession& session, std::string_view run_id,
                        std::shared_ptr<ShellRun> run);

// Stores how a managed run ended, when runId still maps to a record of that
// workspace holding this very outcome slot; else the result is dropped (the
// record was evicted or its workspace closed). completedAt is set first, so a
// reader never sees an outcome without it. Whether it was stored.
bool complete_managed_run(ManagedCommandRegistry& registry, std::string_view workspace_id, std::string_view run_id,
                          const std::shared_ptr<SharedSlot<ManagedRunOutcome>>& slot, ManagedRunOutcome result);
// The same step for a shell run, its record identified by `run`'s result slot.
bool store_shell_run_result(ShellCommandRegistry& registry, const ShellRun& run, ShellRunOutcome result);

// The record of runId when it belongs to that workspace; a copy sharing the
// record's slots, taken under the registry lock alone.
std::optional<ManagedRunEntry> find_managed_run(const ManagedCommandRegistry& registry,
                                                std::string_view workspace_id, std::string_view run_id);
std::optional<ShellRun> find_shell_run(const ShellCommandRegistry& registry, std::string_view workspace_id,
                                       std::string_view run_id);
// The record of runId whatever its workspace (callers compare it themselves).
std::optional<ManagedRunEntry> find_managed_run_any_workspace(const ManagedCommandRegistry& registry,
                                                              std::string_view run_id);

// Every record of the workspace, running or finished, leaves its registry;
// the records are released after the lock, without waiting for processes.
// How many were removed.
std::size_t remove_workspace_runs(ManagedCommandRegistry& registry, std::string_view workspace_id);
std::size_t remove_workspace_runs(ShellCommandRegistry& registry, std::string_view workspace_id);
// Every record leaves.
std::size_t clear_runs(ManagedCommandRegistry& registry);
std::size_t clear_runs(ShellCommandRegistry& registry);

// The managed runs of one workspace, oldest-started first (copies sharing the
// slots), for listing.
std::vector<ManagedRunEntry> list_managed_runs(const ManagedCommandRegistry& registry,
                                               std::string_view workspace_id);

}  // namespace zarim
