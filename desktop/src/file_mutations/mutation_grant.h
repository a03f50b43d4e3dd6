#pragma once
// The permission mode and mission grant of a mutation request: decoding the
// two members, and the grant check that stands in for the native dialog.

#include <memory>
#include <optional>
#include <string>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/permission_mode.h"

namespace zarim {

struct WorkspaceSession;

// PENDING-GRANTS-MERGE: replaced by the grant core's records.
struct MissionGrantAuthorization {
  std::string grant_id;
  std::string mission_id;
};
enum class MissionOperationClass { kWriteFile, kCreateDirectory, kDeleteFile, kDeleteEmptyDirectory, kMovePath };

// "permissionMode" (absent: ask) and "missionGrant" (absent or null: none).
PermissionMode decode_permission_mode_member(RecordDecoder& decoder);
std::optional<MissionGrantAuthorization> decode_mission_grant_member(RecordDecoder& decoder);

// Holds the grant's execution lock while the operation acts on its authority.
class MissionGrantHold {
 public:
  MissionGrantHold() = default;
  explicit MissionGrantHold(std::shared_ptr<void> guard) : guard_(std::move(guard)) {}
  void release() { guard_.reset(); }

 private:
  std::shared_ptr<void> guard_;
};

// find_mission_grant, then authorize_mission_operation without a preset; the
// returned hold keeps the execution lock.
Result<MissionGrantHold> authorize_mutation_grant(const AppState& state, const WorkspaceSession& session,
                                                  const MissionGrantAuthorization& grant, PermissionMode mode,
                                                  MissionOperationClass operation_class);

}  // namespace zarim
