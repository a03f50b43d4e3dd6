#pragma once
// The three mission-grant commands: create (validated request, a native dialog
// that spells out exactly what the grant allows, then the table update),
// recover (the live grant of a mission, read only) and revoke (end one grant
// and stop its processes). Each returns the outcome its command audits.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/api/call.h"
#include "desktop/src/api/command_frame.h"
#include "desktop/src/receipts/mission_grant.h"

namespace zarim {

struct WorkspaceSession;

inline constexpr std::string_view kMissionGrantDialogTitle = "zarim Code - bounded Dararoviz grant";
inline constexpr std::string_view kMissionGrantAcceptLabel = "Grant exact mission scope";
inline constexpr std::int64_t kMaxMissionGrantSeconds = 7200;

// What grant creation needs of the command-preset table.
struct MissionPresetStatus {
  std::string id;
  std::string display;
  std::vector<std::string> argv;
  bool available = false;  // the preset's executable was resolved
};
struct MissionPresetCatalog {
  // Whether the id names a preset of the table exactly.
  std::function<bool(std::string_view id)> exists;
  // Every preset in table order, resolved for the workspace.
  std::function<std::vector<MissionPresetStatus>(const WorkspaceSession&)> describe;
};

// The application's preset table as grant creation sees it.
MissionPresetCatalog command_preset_catalog();

struct CreateMissionGrantRequest {
  std::string workspace_id;
  std::string mission_id;
  std::string deadline_at;
  std::vector<MissionOperationClass> classes;  // as given, repeats included
  std::vector<std::string> preset_ids;         // as given
};
struct RecoverMissionGrantRequest {
  std::string workspace_id;
  std::string mission_id;
};
struct RevokeMissionGrantRequest {
  std::string workspace_id;
  std::string mission_id;
  std::string grant_id;
};

std::optional<CreateMissionGrantRequest> decode_create_mission_grant_request(const Json& value, std::string& reason);
std::optional<RecoverMissionGrantRequest> decode_recover_mission_grant_request(const Json& value,
                                                                              std::string& reason);
std::optional<RevokeMissionGrantRequest> decode_revoke_mission_grant_request(const Json& value,
                                                                            std::string& reason);

// "{id} => {display} | argv: "a" "b"": one preset as the dialog lists it.
std::string mission_preset_dialog_line(const MissionPresetStatus& preset);

// The dialog body of a grant; every outside value through render_dialog_field.
std::string mission_grant_dialog_body(std::string_view mission_id, std::string_view workspace_name,
                                      std::string_view workspace_id, const UtcInstant& deadline,
                                      const std::vector<MissionOperationClass>& classes,
                                      const std::vector<std::string>& preset_lines);

// The deadline as the dialog and the denial details print it: UTC with
// "+00:00" and the fewest of 0, 3, 6 or 9 fraction digits that are exact.
std::string mission_deadline_display(const UtcInstant& deadline);

// The whole command; the dialog and the table update run on a blocking
// worker of the app's runtime, so call it from the command's task.
AuditedOutcome create_mission_grant(const AppHandle& app, const CreateMissionGrantRequest& request,
                                    const MissionPresetCatalog& catalog, const MissionClock& now = {});
AuditedOutcome recover_mission_grant(const AppState& state, const RecoverMissionGrantRequest& request,
                                     const MissionClock& now = {});
AuditedOutcome revoke_mission_grant(const AppState& state, const RevokeMissionGrantRequest& request);

}  // namespace zarim
