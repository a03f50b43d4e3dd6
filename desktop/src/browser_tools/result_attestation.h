#pragma once
// The signed statement that comes with every browser tool result: which
// request of the remote service it answers, which exact arguments, workspace
// and session it ran with, the digest of its output and, for a screenshot,
// the digest and size of the image. Signed with the receipt store's Ed25519
// device key over
//   "zarim-code/native-browser-result-attestation/v1", 0x00,
//   the canonical JSON of the payload (15 members, absent values null).
// Nothing is stored: no receipt, no audit event.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/state/app_state.h"
#include "native/browser_link/contract_records.h"

namespace zarim {

inline constexpr std::string_view kBrowserResultAttestationLabel = "zarim-code/native-browser-result-attestation/v1";

// The output of a declined mutation: a constant, never written by the JSON writer.
inline constexpr std::string_view kDeclinedBrowserOutput =
    R"({"kind":"operation_failed","code":"BROWSER_ACTION_DECLINED"})";

// What the remote service sent and the attestation repeats.
struct BrowserAttestationRequest {
  std::string server_challenge;
  std::string request_id;
  std::string call_id;
  std::string workspace_id;
  std::string tool_name;
  Json arguments;  // as received
};

struct ScreenshotAttestationFacts {
  std::string content_sha256;  // lowercase hex
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint32_t byte_length = 0;
};

struct BrowserResultAttestationPayload {
  std::string server_challenge;  // A-Z lowered
  std::string request_id;
  std::string call_id;
  std::string tool_name;
  std::string arguments_sha256;
  std::string workspace_id;
  std::optional<std::string> session_id;
  std::string output_sha256;
  std::optional<ScreenshotAttestationFacts> screenshot;
  std::string device_key_id;
};

struct BrowserResultAttestation {
  std::string output;
  BrowserResultAttestationPayload payload;
  std::string signature;  // 128 lowercase hex digits
};

// The payload as its JSON object: "contractVersion" 1, "algorithm" "Ed25519",
// then the members in their order, absent values null.
Json write_attestation_payload(const BrowserResultAttestationPayload& payload);

// Whether the digest is that of one of the two soft-failure outputs
// ("BROWSER_REQUEST_INVALID", "BROWSER_INVALID_TRANSITION"), which never
// carry pixels.
bool is_recoverable_failure_output(std::string_view output_sha256);

// The contract writer's JSON of the result, or "browser_result_serialization_failed".
Result<std::string> write_tool_output(const browser_link::BrowserSafeResult& result);

// "serverChallenge" 64 hex digits, "requestId" 8..160 and "callId" 1..240
// identifier characters, with the receipt store's codes and details. Checked
// before a tool runs or is declined, and again when it is attested.
Status check_attestation_request_ids(const BrowserAttestationRequest& request);

// Validates, fills and signs the payload. `session_id` is the new session for
// a start, none for a declined start, the argument for every other tool.
Result<BrowserResultAttestation> attest_browser_result(const std::shared_ptr<ReceiptStoreSlot>& slot,
                                                       const BrowserAttestationRequest& request,
                                                       const std::optional<std::string>& session_id,
                                                       std::string output,
                                                       const std::optional<ScreenshotAttestationFacts>& screenshot);

// {"output", "nativeBrowserAttestation": {"payload", "signature"}} and, for a
// verified screenshot only, "browserScreenshotPng" as an array of bytes.
Json execute_browser_tool_reply(const BrowserResultAttestation& attestation,
                                const std::optional<std::vector<std::uint8_t>>& screenshot_png);

}  // namespace zarim
