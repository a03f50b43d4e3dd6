/*
 * Looks up wire names for error numbers and enumerators in bounds-checked tables, wipes the relay
 * credential on destruction and copies results.
 */
#include "native/browser_link/contract_records.h"

#include <openssl/crypto.h>

#include <iterator>

namespace zarim::browser_link {

namespace {

// Position is the code's number, so entries must follow BrowserErrorCode's values.
constexpr std::string_view kErrorNames[] = {
    "BROWSER_REQUEST_INVALID",      "BROWSER_RELEASE_GATE_CLOSED",  "BROWSER_PROTOCOL_MISMATCH",
    "BROWSER_AUTHENTICATION_FAILED", "BROWSER_REPLAY_REJECTED",     "BROWSER_DEADLINE_EXPIRED",
    "BROWSER_FRAME_TOO_LARGE",      "BROWSER_WORKSPACE_DRIFT",      "BROWSER_SESSION_MISMATCH",
    "BROWSER_INVALID_TRANSITION",   "BROWSER_OPERATION_CONFLICT",   "BROWSER_RECEIPT_STORE_FULL",
    "BROWSER_HOST_IO_FAILED",       "BROWSER_SERIALIZATION_FAILED",
};
// The array takes its size from the list, so a dropped or extra name stops the build.
static_assert(std::size(kErrorNames) == 14);

}  // namespace

std::string_view browser_error_name(std::uint8_t number) {
  // kOk is 255, past the 14 entries, so it too yields entry 12.
  if (number >= std::size(kErrorNames)) {
    return kErrorNames[static_cast<std::uint8_t>(BrowserErrorCode::kHostIoFailed)];
  }
  return kErrorNames[number];
}

namespace {
// N comes from the table: with two formats, value 2 gives an empty view.
template <std::size_t N, class E>
std::string_view name_in(const std::string_view (&names)[N], E value) {
  const auto index = static_cast<std::size_t>(value);
  return index < N ? names[index] : std::string_view();
}
}  // namespace

std::string_view response_state_name(BrowserResponseState state) {
  return name_in(kResponseStates, state);
}
std::string_view session_phase_name(SessionPhase phase) { return name_in(kSessionPhases, phase); }
std::string_view screenshot_format_name(ScreenshotFormat format) {
  return name_in(kScreenshotFormats, format);
}
std::string_view command_kind_name(BrowserCommandKind kind) { return name_in(kCommandKinds, kind); }

// A plain memset before destruction could be optimised away; OPENSSL_cleanse is not. Each copy
// wipes only its own bytes.
BrowserRelayAuthority::~BrowserRelayAuthority() { OPENSSL_cleanse(credential.data(), credential.size()); }

BrowserSafeResult clone_safe_result(const BrowserSafeResult& result) { return result; }

}  // namespace zarim::browser_link
