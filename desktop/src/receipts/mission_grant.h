#pragma once
// A live mission grant, as far as closing a workspace and revoking local
// authorities read it, and the stopping of the processes started under one.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/src/state/app_state.h"

namespace zarim {

struct MissionGrant {
  std::string grant_id;
  std::string workspace_id;  // the workspace the grant is bound to
  // Cleared when the grant is revoked; an operation holding the grant checks
  // it before it acts.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  // Held by an operation that the grant authorises, for its whole duration.
  std::shared_ptr<std::mutex> execution_lock = std::make_shared<std::mutex>();
};

// Under the table's lock, sets the stop flag of every registration started
// under `grant_id` by an atomic swap; returns how many were not yet set.
// Never fails.
std::uint64_t stop_mission_grant_processes(ProcessRegistrationTable& processes,
                                           std::string_view grant_id);

}  // namespace zarim
