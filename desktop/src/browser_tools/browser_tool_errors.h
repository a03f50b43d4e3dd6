#pragma once
// The failures of the browser tool commands, and the one mapping of runner
// link codes into them. None carries details.

#include "desktop/src/lib/api_error.h"
#include "native/browser_link/contract_records.h"

namespace zarim {

ApiError browser_arguments_invalid_error();
ApiError browser_approval_unavailable_error();
ApiError browser_approval_changed_error();
ApiError browser_operation_failed_error();
ApiError browser_decline_invalid_error();
ApiError browser_tool_invalid_error();
ApiError browser_origin_process_unavailable_error();
ApiError browser_result_serialization_failed_error();
ApiError browser_screenshot_binding_invalid_error();
ApiError remote_browser_tool_invalid_error();
// The attestation's screenshot members are incomplete, or present where no
// pixels may be.
ApiError remote_browser_screenshot_shape_error();
// The attestation's screenshot numbers exceed what a release may produce.
ApiError remote_browser_screenshot_bounds_error();

}  // namespace zarim
