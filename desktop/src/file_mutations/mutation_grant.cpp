/*
 * Decodes the two request members that settle how a mutation is approved. Both readers record a
 * bad value on the caller's decoder and still return something, so the caller has to finish that
 * decoder before it acts on the result.
 */
#include "desktop/src/file_mutations/mutation_grant.h"

namespace zarim {

// PENDING-GRANTS-MERGE: the grant core's readers and checks.
PermissionMode decode_permission_mode_member(RecordDecoder& decoder) {
  std::optional<std::string> text = decoder.optional_string("permissionMode");
  // Ask is the mode for which needs_dialog returns true whatever the command's dialog rule.
  if (!text) return PermissionMode::kAsk;
  auto mode = parse_permission_mode(*text);
  if (!mode) {
    decoder.fail("unknown variant `" + *text + "`, expected one of `review`, `ask`, `trusted`, `full`");
    return PermissionMode::kAsk;
  }
  return *mode;
}

std::optional<MissionGrantAuthorization> decode_mission_grant_member(RecordDecoder& decoder) {
  std::optional<Json> value = decoder.optional_value("missionGrant");
  if (!value) return std::nullopt;
  RecordDecoder d(*value, "MissionGrantAuthorization", {"grantId", "missionId"});
  MissionGrantAuthorization grant{d.required_string("grantId"), d.required_string("missionId")};
  if (auto failure = d.finish()) {
    // The nested record has its own decoder. Without this hand-over a malformed grant would look
    // the same as an absent one, since both return nullopt.
    decoder.fail(*failure);
    return std::nullopt;
  }
  return grant;
}

Result<MissionGrantHold> authorize_mutation_grant(const AppState&, const WorkspaceSession&,
                                                  const MissionGrantAuthorization&, PermissionMode,
                                                  MissionOperationClass) {
  return new_api_error("mission_grant_not_found", "The native mission grant is unavailable in this app session.");
}

}  // namespace zarim
