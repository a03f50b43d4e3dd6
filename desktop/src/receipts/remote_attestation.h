#pragma once
// Device-signed statements for the remote service:
// - the remote operation attestation: a server tool operation that ran here
//   under its deterministic operation id and was committed as a receipt;
// - the remote MCP approval: the user allowed one exact MCP tool invocation
//   once, in a native dialog the page cannot answer.
// Each is signed with the store's Ed25519 device key over its label, one zero
// byte and the canonical JSON of the payload. Neither writes anything or
// records an audit event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/api/call.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/receipts/receipt_store.h"

namespace zarim {

inline constexpr std::string_view kServerToolOperationLabel = "zarim-code/server-tool-operation/v1";
inline constexpr std::string_view kRemoteOperationAttestationLabel =
    "zarim-code/native-operation-remote-attestation/v1";
inline constexpr std::string_view kMcpApprovalAttestationLabel = "zarim-code/native-mcp-approval-attestation/v1";

inline constexpr std::string_view kMcpApprovalTitle = "Подтверждение удалённого MCP-действия";
inline constexpr std::string_view kMcpApprovalAcceptLabel = "Разрешить один раз";
inline constexpr std::string_view kMcpApprovalCancelLabel = "Отмена";

struct RemoteMissionBinding {
  std::string mission_id;
  std::string agent_id;
  std::string lease_id;
  std::uint32_t round = 0;
};

struct SignRemoteOperationAttestationRequest {
  std::string operation_id;
  std::string server_challenge;
  std::string request_id;
  std::string call_id;
  std::string tool_name;
  std::string action;
  RemoteMissionBinding mission;
};

std::optional<SignRemoteOperationAttestationRequest> decode_sign_remote_operation_attestation_request(
    const Json& value, std::string& reason);

// "srv-" and the lowercase hex SHA-256 of the canonical JSON array
// ["zarim-code/server-tool-operation/v1", requestId, callId, toolName ":" action].
Result<std::string> server_tool_operation_id(std::string_view request_id, std::string_view call_id,
                                             std::string_view tool_name, std::string_view action);

// The signed bytes: the label, a zero byte, the canonical JSON of the payload.
Result<std::string> remote_attestation_message(const Json& payload);
Result<std::string> mcp_approval_message(const Json& payload);

// {"payload": RemoteOperationAttestation, "signature": 128 hex}. Validates the
// request, checks the deterministic id, then reads the committed receipt and
// signs under the receipt lock.
Result<Json> sign_remote_operation_attestation(ReceiptStore& store,
                                               const SignRemoteOperationAttestationRequest& request);

struct SignRemoteMcpApprovalRequest {
  std::string server_challenge;
  std::string request_id;
  std::string approval_request_id;
  std::string server_label;
  std::string tool_name;
  std::string arguments_sha256;
  std::string project_history_id;
  std::optional<std::string> workspace_id;
};

std::optional<SignRemoteMcpApprovalRequest> decode_sign_remote_mcp_approval_request(const Json& value,
                                                                                  std::string& reason);

// The members in declaration order; workspaceId only when present.
Status validate_mcp_approval_request(const SignRemoteMcpApprovalRequest& request);

// The approval dialog's body, every shown value through render_dialog_field.
std::string mcp_approval_dialog_body(const SignRemoteMcpApprovalRequest& request);

// Shows the approval dialog (blocks: a blocking worker only): true when the
// user allowed the invocation; a dialog that could not be shown fails
// "native_dialog_failed".
Result<bool> confirm_remote_mcp_approval(const AppHandle& app, const SignRemoteMcpApprovalRequest& request);

// {"payload": McpApprovalAttestation, "signature": 128 hex}, validating again.
Result<Json> sign_mcp_approval(const ReceiptStore& store, const SignRemoteMcpApprovalRequest& request);

}  // namespace zarim
