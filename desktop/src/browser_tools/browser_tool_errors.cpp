/*
 * Builds the browser tool failures as fixed pairs of a code and an English message. The functions
 * take no arguments and read no shared state, so a message cannot say which tool, session or value
 * was involved, and callers may call them in any order.
 */
#include "desktop/src/browser_tools/browser_tool_errors.h"

namespace zarim {

using browser_link::BrowserErrorCode;

ApiError browser_arguments_invalid_error() {
  return new_api_error("browser_arguments_invalid", "The isolated browser tool arguments are invalid.");
}

ApiError browser_approval_unavailable_error() {
  return new_api_error("browser_approval_unavailable", "The exact browser action cannot be inspected safely.");
}

// One code stands for two situations, an action that differs from the approved one and a preview
// that is missing, because both have the same remedy: inspect again.
ApiError browser_approval_changed_error() {
  return new_api_error("browser_approval_changed",
                       "The browser action changed or its exact approval preview is missing. Inspect it again.");
}

ApiError browser_operation_failed_error() {
  return new_api_error("browser_operation_failed", "The isolated browser operation failed closed.");
}

ApiError browser_decline_invalid_error() {
  return new_api_error("browser_decline_invalid", "Only browser mutations can be declined.");
}

ApiError browser_tool_invalid_error() {
  return new_api_error("browser_tool_invalid", "The isolated browser tool is unsupported.");
}

ApiError browser_origin_process_unavailable_error() {
  return new_api_error("browser_origin_process_unavailable",
                       "The Browser Runner requires an active managed loopback process.");
}

ApiError browser_result_serialization_failed_error() {
  return new_api_error("browser_result_serialization_failed", "The isolated browser result could not be serialized.");
}

ApiError browser_screenshot_binding_invalid_error() {
  return new_api_error("browser_screenshot_binding_invalid",
                       "The Browser Runner screenshot did not match its authenticated metadata.");
}

// Has its own code, apart from browser_tool_invalid, so an unsupported tool in an attestation can
// be told from one in a tool call.
ApiError remote_browser_tool_invalid_error() {
  return new_api_error("remote_browser_tool_invalid", "The native browser attestation tool is unsupported.");
}

ApiError remote_browser_screenshot_shape_error() {
  return new_api_error(
      "remote_browser_screenshot_shape_invalid",
      "Browser screenshot metadata must be complete and screenshot-only; a verified recoverable failure has no pixels.");
}

// Shares the code remote_browser_screenshot_shape_invalid with the shape error above, so code that
// compares only codes sees one failure; just the message separates oversized numbers from
// incomplete or misplaced metadata.
ApiError remote_browser_screenshot_bounds_error() {
  return new_api_error("remote_browser_screenshot_shape_invalid",
                       "Browser screenshot metadata exceeds the release bounds.");
}

}  // namespace zarim
