#include "desktop/src/receipts/mission_grant.h"

#include "desktop/src/process/process_registration.h"

namespace zarim {

std::uint64_t stop_mission_grant_processes(ProcessRegistrationTable& processes,
                                           std::string_view grant_id) {
  std::lock_guard lock(processes.mutex);
  std::uint64_t stopped = 0;
  for (auto& [id, registration] : processes.entries) {
    if (!registration || registration->mission_grant_id != grant_id) continue;
    if (!registration->stop_requested->exchange(true)) ++stopped;
  }
  return stopped;
}

}  // namespace zarim
