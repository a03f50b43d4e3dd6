#pragma once
// The JavaScript the runner puts into the page: the page script registered at
// document start in every frame, and the three short scripts the host
// evaluates in the main frame (capture call, act call, redaction script).
// Every text argument is inserted as a JSON string literal, so no value the
// host passes can change what a script does.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native/browser_link/contract_records.h"
#include "native/zarim-browser-runner/src/page/snapshot_projection.h"

namespace zarim::runner {

using browser_link::BrowserErrorCode;

// The refusal every confined API throws, as a DOMException of this name.
inline constexpr std::string_view kPolicyRefusalMessage = "Blocked by zarim Code browser policy";
inline constexpr std::string_view kPolicyRefusalName = "SecurityError";

// `text` as a JSON string literal (also a valid JavaScript string literal);
// kSerializationFailed for a text that is not valid UTF-8.
std::variant<std::string, BrowserErrorCode> json_string_literal(std::string_view text);

// The page script with its three constants filled: the HTTP origin
// ("http://127.0.0.1:<port>"), the websocket origin ("ws://127.0.0.1:<port>")
// and the boundary name under which it defines the page API.
std::variant<std::string, BrowserErrorCode> build_page_script(std::string_view http_origin,
                                                              std::string_view websocket_origin,
                                                              std::string_view boundary_name);

// Completion value: the snapshot record, or null without the page API.
std::variant<std::string, BrowserErrorCode> build_capture_call(std::string_view boundary_name,
                                                               std::string_view snapshot_id);

// Completion value: true or false. A fill when `fill_value` is present (the
// empty text too), a click otherwise; the target's fillable flag is the
// page's requiresFillable.
std::variant<std::string, BrowserErrorCode> build_act_call(std::string_view boundary_name,
                                                           std::string_view snapshot_id, std::string_view node_id,
                                                           const ActionTarget& target,
                                                           const std::optional<std::string>& fill_value);

// Completion value: the rectangles, in CSS pixels of the viewport, of the
// first 256 form fields, editable regions and marked elements that are
// visible.
std::string_view redaction_script();

}  // namespace zarim::runner
