#include "desktop/src/browser_tools/managed_run_lookup.h"

#include <mutex>

#include "desktop/src/process/run_registries.h"

namespace zarim {

std::optional<ManagedRunFacts> find_managed_run(const AppState& state, std::string_view run_id) {
  ManagedRunFacts facts;
  {
    std::lock_guard lock(state.managed_commands->mutex);
    auto it = state.managed_commands->entries.find(std::string(run_id));
    if (it == state.managed_commands->entries.end() || !it->second) return std::nullopt;
    facts.workspace_id = it->second->workspace_id;
  }
  std::shared_ptr<ProcessRegistrationEntry> registration;
  {
    std::lock_guard lock(state.processes->mutex);
    auto it = state.processes->entries.find(std::string(run_id));
    if (it != state.processes->entries.end()) registration = it->second;
  }
  // The run id may since have been registered again by another workspace's
  // run; only a registration of the same workspace speaks for this run.
  if (registration && registration->workspace_id == facts.workspace_id) {
    facts.process = *registration;
  } else {
    facts.process.workspace_id = facts.workspace_id;
    facts.process.running->store(false);
  }
  return facts;
}

}  // namespace zarim
