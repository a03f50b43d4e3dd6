/*
 * Keeps the table of runs and the handles to them in step. Registering puts an entry under the run
 * id and returns a handle whose cells point to the same atomics, so a stop request made through
 * the table is seen through the handle. Lookups and changes of the entries happen under the
 * table's mutex, while the flags are atomics that holders of the cells use without it.
 */
#include "desktop/src/process/process_registration.h"

#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/path_text.h"

namespace zarim {

RunningFlagHold& RunningFlagHold::operator=(RunningFlagHold&& other) noexcept {
  if (this != &other) {
    // The flag held so far must be cleared before it is replaced: the registration's release
    // leaves a held flag alone, so it would otherwise stay set.
    clear();
    flag_ = std::move(other.flag_);
  }
  return *this;
}

void RunningFlagHold::clear() {
  if (flag_) flag_->store(false, std::memory_order_release);
  flag_.reset();
}

ProcessRegistration& ProcessRegistration::operator=(ProcessRegistration&& other) noexcept {
  if (this != &other) {
    // Ends the run held so far while its id and cells are still here. Moving the table pointer
    // then leaves the other handle null, so its destructor does nothing.
    release();
    run_id_ = std::move(other.run_id_);
    grant_deadline_ = std::move(other.grant_deadline_);
    table_ = std::move(other.table_);
    cells_ = std::move(other.cells_);
    running_held_ = other.running_held_;
  }
  return *this;
}

RunningFlagHold ProcessRegistration::hold_running_flag() {
  if (!table_ || running_held_ || !cells_.running) return RunningFlagHold();
  running_held_ = true;
  return RunningFlagHold(cells_.running);
}

void ProcessRegistration::release() {
  if (!table_) return;  // released already, or moved from
  if (cells_.running && !running_held_) cells_.running->store(false, std::memory_order_release);
  {
    // Comparison and erase share one lock, so the entry cannot be replaced between them. If the
    // run id now maps to an entry with another stop flag, that entry stays.
    std::lock_guard lock(table_->mutex);
    auto it = table_->entries.find(run_id_);
    if (it != table_->entries.end() && it->second && it->second->stop_requested == cells_.stop_requested) {
      table_->entries.erase(it);
    }
  }
  // Done after the lock's scope, since this may drop the last reference to the table and its
  // mutex. The null pointer also marks the handle as released.
  table_.reset();
  cells_.stop_requested.reset();
  cells_.pid.reset();
  cells_.process_group.reset();
  cells_.running.reset();
}

Result<ProcessRegistration> register_process(const WorkspaceSession& session, std::string run_id,
                                             std::shared_ptr<ProcessRegistrationTable> table,
                                             std::optional<RegistrationGrant> grant) {
  // Called before the lock is taken, so the hook can lock the table's mutex itself.
  if (table->before_registration) table->before_registration(run_id);
  auto entry = std::make_shared<ProcessRegistrationEntry>();
  entry->workspace_id = session.info.id;
  if (grant) entry->mission_grant_id = grant->grant_id;
  {
    std::lock_guard lock(table->mutex);
    if (!session.active || !session.active->load(std::memory_order_acquire)) {
      return new_api_error("workspace_not_open", "The workspace is no longer active in this application session.");
    }
    if (table->entries.contains(run_id)) {
      return new_api_error("run_id_in_use", "A pending or active process already uses this runId.");
    }
    // The id is copied here because the handle takes the original below.
    table->entries.emplace(run_id, entry);
  }
  ProcessRegistration r;
  r.run_id_ = std::move(run_id);
  if (grant) r.grant_deadline_ = grant->deadline;
  r.table_ = std::move(table);
  // Copies the shared pointers, not the atomics, so handle and entry keep the same flags.
  r.cells_ = *entry;
  return r;
}

Status check_registration_binding(const ProcessRegistration& registration, std::string_view workspace_id,
                                  std::string_view run_id) {
  if (registration.run_id() != run_id || registration.workspace_id() != workspace_id) {
    return new_api_error("process_registration_binding_mismatch",
                         "The process registration does not match this exact workspace run.");
  }
  return ok_status();
}

bool request_process_stop(ProcessRegistrationTable& table, std::string_view run_id) {
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(std::string(run_id));
  if (it == table.entries.end() || !it->second) return false;
  it->second->stop_requested->store(true, std::memory_order_release);
  return true;
}

Result<bool> request_workspace_process_stop(ProcessRegistrationTable& table, std::string_view workspace_id,
                                            std::string_view run_id) {
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(std::string(run_id));
  if (it == table.entries.end() || !it->second) return false;
  if (it->second->workspace_id != workspace_id) {
    return new_api_error("command_workspace_mismatch", "The process run belongs to another workspace generation.");
  }
  it->second->stop_requested->store(true, std::memory_order_release);
  return true;
}

std::string portable_path_text(const std::filesystem::path& relative) {
  std::string out;
  for (const auto& part : relative) {
    // The separator goes before each later part: "src" and "app" grow as "src", then "src/app". An
    // empty path has no parts and gives ".".
    if (!out.empty()) out.push_back('/');
    out += utf8_lossy(part.string());
  }
  return out.empty() ? "." : out;
}

}  // namespace zarim
