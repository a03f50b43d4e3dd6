/*
 * Turns the JSON arguments of workspace commands into typed records. Each decoder names the
 * members it knows, reads them through a RecordDecoder and lets finished settle between the record
 * and a reason.
 */
#include "desktop/src/workspaces/workspace_requests.h"

#include "desktop/src/api/request_decoder.h"

namespace zarim {

namespace {

constexpr DecodePolicy kIgnoreUnknown{.refuse_unknown = false};

}  // namespace

std::optional<PickWorkspaceRequest> decode_pick_workspace_request(const Json& value, std::string& reason) {
  // No member is read, so only the shape of the value itself can be refused.
  RecordDecoder d(value, "PickWorkspaceRequest", {}, kIgnoreUnknown);
  return finished(d, PickWorkspaceRequest{}, reason);
}

std::optional<OpenWorkspaceRequest> decode_open_workspace_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "OpenWorkspaceRequest", {"path"});
  OpenWorkspaceRequest r;
  r.path = d.required_string("path");
  return finished(d, std::move(r), reason);
}

std::optional<WorkspaceRequest> deserialize_workspace_request(const Json& value, std::string& reason) {
  RecordDecoder d(value, "WorkspaceRequest", {"workspaceId"}, kIgnoreUnknown);
  WorkspaceRequest r;
  r.workspace_id = d.required_string("workspaceId");
  return finished(d, std::move(r), reason);
}

std::optional<SetWorkspaceFullAccessRequest> decode_set_full_access_request(const Json& value,
                                                                            std::string& reason) {
  // Without kIgnoreUnknown an extra member counts: {"workspaceId":"w1","x":1} is refused here, yet
  // deserialize_workspace_request takes it and ignores "x".
  RecordDecoder d(value, "SetWorkspaceFullAccessRequest", {"workspaceId"});
  SetWorkspaceFullAccessRequest r;
  r.workspace_id = d.required_string("workspaceId");
  return finished(d, std::move(r), reason);
}

}  // namespace zarim
