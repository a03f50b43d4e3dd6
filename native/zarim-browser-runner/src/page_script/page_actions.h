#pragma once
// The snapshot and the click or fill, worked through the page API: the
// capture call read strictly and projected for the application, and the act
// call's yes or no. The host's command handling has already found the
// session ready and, for an action, the target; it records what these
// answer (action targets, snapshot id, counters).

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "native/browser_link/contract_records.h"
#include "native/zarim-browser-runner/src/page/host_origins.h"
#include "native/zarim-browser-runner/src/page/snapshot_projection.h"

namespace zarim::runner {

using browser_link::BrowserErrorCode;

// The capture call's answer to the projection: kFrameTooLarge for a text of
// 0 or more than 2 MiB or more than 800 nodes, kSerializationFailed for
// anything but a snapshot record (the null of a page without the page API
// too), then project_snapshot's codes.
std::variant<ProjectedSnapshot, BrowserErrorCode> snapshot_from_capture(std::string_view capture_json,
                                                                        std::string_view snapshot_id,
                                                                        const HostOrigins& origins);

// Captures the page in `view` under `snapshot_id` (made by the host) through
// the page API named `boundary_name`. kInvalidTransition without a view;
// kSerializationFailed for ids that cannot be encoded; kHostIoFailed when the
// page gives no answer within the wait; then snapshot_from_capture's codes.
std::variant<ProjectedSnapshot, BrowserErrorCode> capture_page_snapshot(WebKitWebView* view,
                                                                        std::string_view boundary_name,
                                                                        std::string_view snapshot_id,
                                                                        const HostOrigins& origins);

// Clicks (no value) or fills the node of the page's current snapshot. kOk
// when the page did it; kInvalidTransition without a view, for a fill on a
// target that is not fillable (nothing runs in the page) or when the page
// refused; kSerializationFailed for texts that cannot be encoded or an
// answer that is not true or false; kHostIoFailed and kFrameTooLarge as for
// a capture.
BrowserErrorCode perform_page_action(WebKitWebView* view, std::string_view boundary_name, std::string_view snapshot_id,
                                     std::string_view node_id, const ActionTarget& target,
                                     const std::optional<std::string>& fill_value);

}  // namespace zarim::runner
