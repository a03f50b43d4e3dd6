/*
 * Builds and signs, with the store's device key, two statements for a remote server: that a
 * committed receipt belongs to a given server tool call, and that one MCP call with exact
 * arguments was approved. Both go the same way: decode the JSON request, check every field, build
 * a payload, sign a label plus its canonical JSON, and return payload and signature together. The
 * first takes its facts from the receipt under the store's mutex. The second reads no receipt and
 * asks nobody, so its caller must first get a true answer from confirm_remote_mcp_approval.
 */
#include "desktop/src/receipts/remote_attestation.h"

#include <mutex>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/digests.h"
#include "desktop/src/security/dialog_field.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

namespace {


// The signed bytes are the label, one zero byte and the canonical JSON. The label keeps a
// signature made for one kind of statement from passing as another, and canonical form lets a
// verifier rebuild the same bytes whatever the member order it received.
Result<std::string> labelled_message(std::string_view label, const Json& payload) {
  ZARIM_ASSIGN_OR_RETURN(std::string canonical, canonical_json_bytes(payload));
  std::string message(label);
  // Added as a character, since appending the literal "\0" as a C string would add nothing.
  message.push_back('\0');
  message += canonical;
  return message;
}

// A–F to a–f; every other byte unchanged.
std::string lower_hex_letters(std::string_view text) {
  // Works on a copy, byte by byte and without the locale: "AB09" becomes "ab09", as 'B' - 'A' +
  // 'a' is 'b'.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The signature covers the labelled message and not this outer object, so a verifier has to
// rebuild the message from the payload member.
Json signed_reply(Json payload, std::string signature) {
  Json out = Json::object();
  out["payload"] = std::move(payload);
  out["signature"] = std::move(signature);
  return out;
}

}  // namespace

// Checks only the shape: names, types and presence. Lengths, the action and the range of the round
// are left to sign_remote_operation_attestation. On failure the reason is put into the output
// parameter.
std::optional<SignRemoteOperationAttestationRequest> decode_sign_remote_operation_attestation_request(
    const Json& value, std::string& reason) {
  RecordDecoder d(value, "SignRemoteOperationAttestationRequest",
                  {"operationId", "serverChallenge", "requestId", "callId", "toolName", "action", "mission"});
  SignRemoteOperationAttestationRequest r;
  r.operation_id = d.required_string("operationId");
  r.server_challenge = d.required_string("serverChallenge");
  r.request_id = d.required_string("requestId");
  r.call_id = d.required_string("callId");
  r.tool_name = d.required_string("toolName");
  r.action = d.required_string("action");
  const Json mission = d.required_value("mission");
  // The nested record is read only if the outer one is sound so far, so the first problem found is
  // the one reported.
  if (!d.failed()) {
    RecordDecoder m(mission, "RemoteMissionBinding", {"missionId", "agentId", "leaseId", "round"});
    r.mission.mission_id = m.required_string("missionId");
    r.mission.agent_id = m.required_string("agentId");
    r.mission.lease_id = m.required_string("leaseId");
    r.mission.round = m.required_uint<std::uint32_t>("round");
    // Hands a failure of the nested decoder to the outer one, so that the single call to finished
    // covers both.
    if (auto failure = m.finish()) d.fail(*failure);
  }
  return finished(d, std::move(r), reason);
}

// Derives the identifier from the call alone, so both sides can compute it independently. The
// result is "srv-" and 64 hexadecimal digits, 68 characters, within the 16 to 128 allowed for an
// operationId.
Result<std::string> server_tool_operation_id(std::string_view request_id, std::string_view call_id,
                                             std::string_view tool_name, std::string_view action) {
  // A JSON array keeps the boundaries between the parts: "ab" with "c" and "a" with "bc" give
  // different text. Tool and action share the last element, for example "read:execute".
  Json parts = Json::array({std::string(kServerToolOperationLabel), std::string(request_id), std::string(call_id),
                            std::string(tool_name) + ":" + std::string(action)});
  ZARIM_ASSIGN_OR_RETURN(std::string canonical, canonical_json_bytes(parts));
  return "srv-" + sha256_hex(canonical);
}

// A verifier needs exactly these bytes; changing the label or the form of the payload makes its
// check of existing signatures fail.
Result<std::string> remote_attestation_message(const Json& payload) {
  return labelled_message(kRemoteOperationAttestationLabel, payload);
}

Result<std::string> mcp_approval_message(const Json& payload) {
  return labelled_message(kMcpApprovalAttestationLabel, payload);
}

// Checks run from cheap to costly: the fields, then the recomputed identifier, and only then the
// receipt under the lock. A refused request returns before anything is signed.
Result<Json> sign_remote_operation_attestation(ReceiptStore& store,
                                               const SignRemoteOperationAttestationRequest& request) {
  ZARIM_TRY(validate_opaque_identifier("operationId", request.operation_id, 16, 128));
  ZARIM_TRY(validate_sha256_hex("serverChallenge", request.server_challenge));
  ZARIM_TRY(validate_opaque_identifier("requestId", request.request_id, 8, 160));
  ZARIM_TRY(validate_opaque_identifier("callId", request.call_id, 1, 240));
  ZARIM_TRY(validate_opaque_identifier("toolName", request.tool_name, 1, 96));
  if (request.action != "execute") {
    return new_api_error("remote_attestation_action_invalid",
                         "Only an executed server tool operation may be remotely attested.");
  }
  ZARIM_TRY(validate_opaque_identifier("missionId", request.mission.mission_id, 8, 160));
  ZARIM_TRY(validate_opaque_identifier("agentId", request.mission.agent_id, 8, 160));
  ZARIM_TRY(validate_opaque_identifier("leaseId", request.mission.lease_id, 8, 160));
  // The decoder accepts any 32-bit unsigned value, so the range is enforced here: 1 and 20 pass, 0
  // and 21 do not.
  if (request.mission.round < 1 || request.mission.round > 20) {
    return new_api_error("remote_attestation_round_invalid",
                         "The remote attestation mission round is outside the supported bound.");
  }
  ZARIM_ASSIGN_OR_RETURN(std::string expected_id, server_tool_operation_id(request.request_id, request.call_id,
                                                                           request.tool_name, request.action));
  // Ties the receipt to this very call. Without the comparison a caller could name one committed
  // operation and have it attested under another request, call or tool.
  if (expected_id != request.operation_id) {
    return new_api_error("remote_attestation_operation_mismatch",
                         "The remote attestation does not match the deterministic server tool operation.");
  }

  // Declared outside the locked block so that the reply can be put together after the mutex is
  // released.
  Json payload;
  std::string signature;
  {
    // Held until the signature is made, so the receipt cannot change meanwhile.
    std::lock_guard lock(store.receipt_mutex);
    auto it = store.receipts.receipts.find(request.operation_id);
    if (it == store.receipts.receipts.end()) {
      return new_api_error("operation_receipt_not_found", "The native operation receipt no longer exists.");
    }
    // A reference into the map, valid only while the mutex is held; nothing may keep it past this
    // block.
    const StoredReceipt& receipt = it->second;
    // Pending, failed and ambiguous receipts have no confirmed result, so there is nothing to
    // attest for them.
    if (receipt.state != ReceiptState::kCommitted) {
      return new_api_error("remote_attestation_receipt_not_committed",
                           "Only a committed native operation receipt may be remotely attested.");
    }
    // Both optional members are checked before they are dereferenced below; a committed receipt
    // without either is reported as corrupt.
    if (!receipt.safe_result) {
      return new_api_error("operation_receipt_corrupt", "A committed receipt is missing its safe result projection.");
    }
    if (!receipt.result_digest) {
      return new_api_error("operation_receipt_corrupt", "A committed receipt is missing its result digest.");
    }
    ZARIM_TRY(validate_safe_result(*receipt.safe_result));

    payload = Json::object();
    payload["contractVersion"] = 1;
    payload["algorithm"] = "Ed25519";
    // Goes in exactly as the request sent it, without the lowercasing that sign_mcp_approval
    // applies, so the server must compare it in the case it used.
    payload["serverChallenge"] = request.server_challenge;
    payload["requestId"] = request.request_id;
    payload["callId"] = request.call_id;
    payload["toolName"] = request.tool_name;
    payload["action"] = request.action;
    payload["missionId"] = request.mission.mission_id;
    payload["agentId"] = request.mission.agent_id;
    payload["leaseId"] = request.mission.lease_id;
    payload["round"] = request.mission.round;
    // From here on the values come from the stored receipt and not from the request, so the caller
    // cannot influence the class, digests, sequence or result that get signed.
    payload["operationId"] = receipt.operation_id;
    payload["operationClass"] = std::string(operation_class_wire_name(receipt.operation_class));
    payload["workspaceId"] = receipt.workspace_id;
    payload["requestDigest"] = receipt.request_digest;
    payload["resultDigest"] = *receipt.result_digest;
    payload["sequence"] = receipt.sequence;
    payload["deviceKeyId"] = receipt.device_key_id;
    payload["safeResult"] = safe_result_to_json(*receipt.safe_result);
    ZARIM_ASSIGN_OR_RETURN(std::string message, remote_attestation_message(payload));
    // Assigns to the outer variable. If signing fails, the macro returns the error and the lock
    // guard releases the mutex on the way out.
    ZARIM_ASSIGN_OR_RETURN(signature, store.device_key().sign_hex(message));
  }
  // The payload is moved only now, after the message has been made from it; moving it earlier
  // would sign an emptied value.
  return signed_reply(std::move(payload), std::move(signature));
}

std::optional<SignRemoteMcpApprovalRequest> decode_sign_remote_mcp_approval_request(const Json& value,
                                                                                  std::string& reason) {
  RecordDecoder d(value, "SignRemoteMcpApprovalRequest",
                  {"serverChallenge", "requestId", "approvalRequestId", "serverLabel", "toolName",
                   "argumentsSha256", "projectHistoryId", "workspaceId"});
  SignRemoteMcpApprovalRequest r;
  r.server_challenge = d.required_string("serverChallenge");
  r.request_id = d.required_string("requestId");
  r.approval_request_id = d.required_string("approvalRequestId");
  r.server_label = d.required_string("serverLabel");
  r.tool_name = d.required_string("toolName");
  r.arguments_sha256 = d.required_string("argumentsSha256");
  r.project_history_id = d.required_string("projectHistoryId");
  // The one optional field: a request without a workspace decodes, and the signed payload then
  // says null.
  r.workspace_id = d.optional_string("workspaceId");
  return finished(d, std::move(r), reason);
}

// Stops at the first bad field. sign_mcp_approval runs it itself, so signing does not rely on the
// caller having done so.
Status validate_mcp_approval_request(const SignRemoteMcpApprovalRequest& request) {
  ZARIM_TRY(validate_sha256_hex("serverChallenge", request.server_challenge));
  ZARIM_TRY(validate_opaque_identifier("requestId", request.request_id, 8, 160));
  ZARIM_TRY(validate_opaque_identifier("approvalRequestId", request.approval_request_id, 8, 240));
  ZARIM_TRY(validate_opaque_identifier("serverLabel", request.server_label, 2, 48));
  ZARIM_TRY(validate_opaque_identifier("toolName", request.tool_name, 1, 128));
  ZARIM_TRY(validate_sha256_hex("argumentsSha256", request.arguments_sha256));
  ZARIM_TRY(validate_opaque_identifier("projectHistoryId", request.project_history_id, 16, 128));
  if (request.workspace_id) ZARIM_TRY(validate_opaque_identifier("workspaceId", *request.workspace_id, 1, 128));
  return ok_status();
}

// Each value from the request passes through render_dialog_field before it is joined to the fixed
// text, as the user decides on what this body shows.
std::string mcp_approval_dialog_body(const SignRemoteMcpApprovalRequest& request) {
  std::string body = "Разрешить одно удалённое действие MCP?\n\n";
  body += "Сервер: " + render_dialog_field(request.server_label) + "\n";
  body += "Инструмент: " + render_dialog_field(request.tool_name) + "\n";
  body += "Проект: " + render_dialog_field(request.project_history_id) + "\n";
  // A missing workspace is shown as "not bound" and signed as null; the two describe the same
  // state.
  body += "Локальная рабочая область: " + render_dialog_field(request.workspace_id.value_or("not bound")) + "\n";
  body += "Хэш точных аргументов: " + render_dialog_field(request.arguments_sha256) + "\n\n";
  body +=
      "MCP-сервер находится вне компьютера и может прочитать либо изменить данные в подключённом сервисе в "
      "пределах настроенных сервером прав. Разрешение одноразовое, связано с этими точными аргументами и не "
      "включает бессрочный доступ.\n\n";
  body += "Разрешить действие?";
  return body;
}

// There are three outcomes: true, false, and an error when no answer could be had. A caller must
// not read the error as consent.
Result<bool> confirm_remote_mcp_approval(const AppHandle& app, const SignRemoteMcpApprovalRequest& request) {
  if (!app.platform || !app.platform->dialogs) return dialog_answer_lost_error();
  MessageDialogSpec spec;
  spec.title = std::string(kMcpApprovalTitle);
  spec.body = mcp_approval_dialog_body(request);
  spec.kind = MessageDialogKind::kWarning;
  spec.accept_label = std::string(kMcpApprovalAcceptLabel);
  spec.cancel_label = std::string(kMcpApprovalCancelLabel);
  return app.platform->dialogs->show_message(spec);
}

Result<Json> sign_mcp_approval(const ReceiptStore& store, const SignRemoteMcpApprovalRequest& request) {
  ZARIM_TRY(validate_mcp_approval_request(request));
  Json payload = Json::object();
  payload["contractVersion"] = 1;
  payload["algorithm"] = "Ed25519";
  // Validation is followed by lowercasing, so a challenge or hash sent in capitals gives the same
  // signed bytes as one in small letters.
  payload["serverChallenge"] = lower_hex_letters(request.server_challenge);
  payload["requestId"] = request.request_id;
  payload["approvalRequestId"] = request.approval_request_id;
  payload["serverLabel"] = request.server_label;
  payload["toolName"] = request.tool_name;
  payload["argumentsSha256"] = lower_hex_letters(request.arguments_sha256);
  payload["projectHistoryId"] = request.project_history_id;
  // The member is present even without a workspace, so an unbound approval is stated openly under
  // the signature and cannot be confused with a field that was dropped.
  payload["workspaceId"] = request.workspace_id ? Json(*request.workspace_id) : Json(nullptr);
  // Fixed, not taken from the request: calling this function is the approval, and a refusal must
  // simply not reach it.
  payload["approve"] = true;
  payload["deviceKeyId"] = store.device_key_id();
  ZARIM_ASSIGN_OR_RETURN(std::string message, mcp_approval_message(payload));
  ZARIM_ASSIGN_OR_RETURN(std::string signature, store.device_key().sign_hex(message));
  return signed_reply(std::move(payload), std::move(signature));
}

}  // namespace zarim
