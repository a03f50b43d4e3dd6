#pragma once
// The request records of the workspace commands and their strict decoders
// (the shape `std::optional<R> decode(const Json&, std::string& reason)` that
// decode_request takes).

#include <optional>
#include <string>

#include "desktop/src/lib/json.h"

namespace zarim {

// pick_and_open_workspace: no members; {} and [] both fit, other members are
// ignored.
struct PickWorkspaceRequest {};

// reopen_workspace: exactly "path" (or the one-element array form).
struct OpenWorkspaceRequest {
  std::string path;
};

// inspect_workspace, close_workspace (and the repository status command):
// "workspaceId"; other members ignored.
struct WorkspaceRequest {
  std::string workspace_id;
};

// enable/disable_workspace_full_access: exactly "workspaceId".
struct SetWorkspaceFullAccessRequest {
  std::string workspace_id;
};

std::optional<PickWorkspaceRequest> decode_pick_workspace_request(const Json& value, std::string& reason);
std::optional<OpenWorkspaceRequest> decode_open_workspace_request(const Json& value, std::string& reason);
std::optional<WorkspaceRequest> deserialize_workspace_request(const Json& value, std::string& reason);
std::optional<SetWorkspaceFullAccessRequest> decode_set_full_access_request(const Json& value,
                                                                            std::string& reason);

}  // namespace zarim
