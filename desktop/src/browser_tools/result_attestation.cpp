/*
 * Turns a browser tool's output into a signed statement and then into the reply that carries both.
 * The output is hashed as the exact bytes given and later moved into the attestation, so the reply
 * returns what the digest covers. Identifiers and digests are validated before the payload is
 * filled, and the screenshot rule is checked on the filled payload, so nothing is signed when a
 * check fails. The signed message and the reply write the payload through the same function, which
 * keeps their members and values alike.
 */
#include "desktop/src/browser_tools/result_attestation.h"

#include "desktop/src/browser_tools/approval_preview.h"
#include "desktop/src/browser_tools/browser_tool_errors.h"
#include "desktop/src/browser_tools/tool_arguments.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/digests.h"
#include "desktop/src/receipts/receipt_store.h"
#include "native/browser_link/contract_json_writer.h"

namespace zarim {

namespace {

// Matched by digest, so each text must equal the tool's output byte for byte. A changed space or
// member order would make a screenshot call that failed this way count as one that needs pixels.
constexpr std::string_view kRecoverableOutputs[] = {
    R"({"kind":"operation_failed","code":"BROWSER_REQUEST_INVALID"})",
    R"({"kind":"operation_failed","code":"BROWSER_INVALID_TRANSITION"})",
};

std::string lower_ascii_letters(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Screenshot facts must be present exactly when the tool is the screenshot tool and its output is
// not one of the recoverable failures. Facts on another tool are refused, and so is any other
// output of the screenshot tool without them.
Status check_screenshot_shape(const BrowserResultAttestationPayload& payload) {
  const bool recoverable = is_recoverable_failure_output(payload.output_sha256);
  const bool wants_pixels = !recoverable && payload.tool_name == kBrowserScreenshotTool;
  if (payload.screenshot.has_value() != wants_pixels) return remote_browser_screenshot_shape_error();
  if (!payload.screenshot) return ok_status();
  const auto& s = *payload.screenshot;
  ZARIM_TRY(validate_sha256_hex("screenshotSha256", s.content_sha256));
  // The limits are inclusive: 1600 by 1200 pixels in 1572864 bytes (0x180000) passes, one byte
  // more does not.
  if (s.width < 1 || s.width > 1600 || s.height < 1 || s.height > 1200 || s.byte_length < 1 ||
      s.byte_length > 0x180000) {
    return remote_browser_screenshot_bounds_error();
  }
  return ok_status();
}

}  // namespace

Json write_attestation_payload(const BrowserResultAttestationPayload& payload) {
  const auto& shot = payload.screenshot;
  Json out = Json::object();
  out["contractVersion"] = 1;
  out["algorithm"] = "Ed25519";
  out["serverChallenge"] = payload.server_challenge;
  out["requestId"] = payload.request_id;
  out["callId"] = payload.call_id;
  out["toolName"] = payload.tool_name;
  out["argumentsSha256"] = payload.arguments_sha256;
  out["workspaceId"] = payload.workspace_id;
  out["sessionId"] = optional_text(payload.session_id);
  out["outputSha256"] = payload.output_sha256;
  out["screenshotSha256"] = shot ? Json(shot->content_sha256) : Json(nullptr);
  out["screenshotWidth"] = shot ? Json(shot->width) : Json(nullptr);
  out["screenshotHeight"] = shot ? Json(shot->height) : Json(nullptr);
  out["screenshotByteLength"] = shot ? Json(shot->byte_length) : Json(nullptr);
  out["deviceKeyId"] = payload.device_key_id;
  return out;
}

// The comparison is case-sensitive, which is why the payload's digest is lowered before it gets
// here.
bool is_recoverable_failure_output(std::string_view output_sha256) {
  for (const auto output : kRecoverableOutputs) {
    if (output_sha256 == sha256_hex(output)) return true;
  }
  return false;
}

Result<std::string> write_tool_output(const browser_link::BrowserSafeResult& result) {
  auto text = browser_link::write_safe_result_json(result);
  if (!text) return browser_result_serialization_failed_error();
  return std::move(*text);
}

Status check_attestation_request_ids(const BrowserAttestationRequest& request) {
  ZARIM_TRY(validate_sha256_hex("serverChallenge", request.server_challenge));
  ZARIM_TRY(validate_opaque_identifier("requestId", request.request_id, 8, 160));
  ZARIM_TRY(validate_opaque_identifier("callId", request.call_id, 1, 240));
  return ok_status();
}

Result<BrowserResultAttestation> attest_browser_result(const std::shared_ptr<ReceiptStoreSlot>& slot,
                                                       const BrowserAttestationRequest& request,
                                                       const std::optional<std::string>& session_id,
                                                       std::string output,
                                                       const std::optional<ScreenshotAttestationFacts>& screenshot) {
  ZARIM_ASSIGN_OR_RETURN(std::string arguments_sha256, canonical_json_sha256_hex(request.arguments));
  std::string output_sha256 = sha256_hex(output);
  // Opened before the request is checked, so a store that cannot be opened is reported ahead of a
  // malformed identifier.
  ZARIM_ASSIGN_OR_RETURN(auto store, ensure_receipt_store(slot));
  ZARIM_TRY(check_attestation_request_ids(request));
  if (!is_browser_tool_name(request.tool_name)) return remote_browser_tool_invalid_error();
  ZARIM_TRY(validate_sha256_hex("argumentsSha256", arguments_sha256));
  ZARIM_TRY(validate_opaque_identifier("workspaceId", request.workspace_id, 1, 128));
  if (session_id) ZARIM_TRY(validate_opaque_identifier("sessionId", *session_id, 16, 128));
  ZARIM_TRY(validate_sha256_hex("outputSha256", output_sha256));

  BrowserResultAttestation attestation;
  auto& payload = attestation.payload;
  // A challenge sent with "AB" is signed and returned with "ab", so whoever compares it must
  // ignore letter case.
  payload.server_challenge = lower_ascii_letters(request.server_challenge);
  payload.request_id = request.request_id;
  payload.call_id = request.call_id;
  payload.tool_name = request.tool_name;
  payload.arguments_sha256 = lower_ascii_letters(arguments_sha256);
  payload.workspace_id = request.workspace_id;
  payload.session_id = session_id;
  payload.output_sha256 = lower_ascii_letters(output_sha256);
  payload.screenshot = screenshot;
  // Lowers the payload's own copy; the caller's facts stay as they were.
  if (payload.screenshot) payload.screenshot->content_sha256 = lower_ascii_letters(payload.screenshot->content_sha256);
  payload.device_key_id = store->device_key_id();
  ZARIM_TRY(check_screenshot_shape(payload));

  ZARIM_ASSIGN_OR_RETURN(std::string canonical, canonical_json_bytes(canonicalize_json(write_attestation_payload(payload))));
  // The label's 47 bytes come first, the zero byte sits at index 47 and the canonical JSON starts
  // at 48. The zero must be appended by hand, since a string built from a view takes no
  // terminator.
  std::string message(kBrowserResultAttestationLabel);
  message.push_back('\0');
  message += canonical;
  ZARIM_ASSIGN_OR_RETURN(attestation.signature, store->device_key().sign_hex(message));
  attestation.output = std::move(output);
  return attestation;
}

Json execute_browser_tool_reply(const BrowserResultAttestation& attestation,
                                const std::optional<std::vector<std::uint8_t>>& screenshot_png) {
  Json out = Json::object();
  out["output"] = attestation.output;
  Json signed_payload = Json::object();
  signed_payload["payload"] = write_attestation_payload(attestation.payload);
  signed_payload["signature"] = attestation.signature;
  out["nativeBrowserAttestation"] = std::move(signed_payload);
  // Without an image the member is left out, not null. The bytes are not compared with the
  // attested digest here, so the caller must pass the image those facts describe. Each byte
  // becomes a number: 0x89 is written as 137.
  if (screenshot_png) {
    Json bytes = Json::array();
    bytes.get_ref<Json::array_t&>().reserve(screenshot_png->size());
    for (const std::uint8_t b : *screenshot_png) bytes.push_back(b);
    out["browserScreenshotPng"] = std::move(bytes);
  }
  return out;
}

}  // namespace zarim
