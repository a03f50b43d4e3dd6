#pragma once
// The facts of a managed background run that the browser tools read: the run
// is found by its id in the managed-run registry, and its process cells in
// the process registration table.

#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/process/process_registration.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

struct ManagedRunFacts {
  std::string workspace_id;
  // Shared handles to the run's running and stop-requested flags and its pid
  // and process-group cells. A run that is retained but no longer registered
  // has fresh cells that say not running, pid 0.
  ProcessRegistrationEntry process;
};

// nullopt when the managed-run registry holds no run of that exact id. Each
// registry's lock is held only for its own lookup and copy.
std::optional<ManagedRunFacts> find_managed_run(const AppState& state, std::string_view run_id);

}  // namespace zarim
