#pragma once
// The registration of a running process in the ProcessRegistrationTable, as
// far as closing a workspace and revoking local authorities read it.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

namespace zarim {

struct ProcessRegistration {
  std::string workspace_id;
  // The mission grant the process was started under, if any.
  std::optional<std::string> mission_grant_id;
  // Watched by the run's worker: setting it asks the worker to end the
  // process. Set by an atomic swap, so each request to stop is counted once.
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace zarim
