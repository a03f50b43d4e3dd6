#pragma once
// The approval preview of a browser mutation and its digest. A preview is
// computed only from state the application owns (the open workspace, the
// managed-run registry, the browser-session registry's cached status and
// snapshot); its "actionSha256" binds the exact request to those facts, so
// that execution can recompute it and refuse anything else.
//
// Approval digest: lowercase hex SHA-256 of the canonical JSON of
//   {"domain": "zarim-code/browser-approval/v1", "workspaceId", "toolName",
//    "arguments" (as received, before decoding), "context"}
// where "context" is, for a start, {"origin", "pid", "processGroup"}, and for
// click, fill and stop {"origin", "sessionId", "navigationGeneration",
// "actionSequence", "snapshotId", "nodeId", "nodeLabel"} (the last three null
// for stop; the label unsanitised).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop/src/browser_tools/browser_session_port.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

inline constexpr std::string_view kBrowserApprovalDomain = "zarim-code/browser-approval/v1";
inline constexpr std::string_view kBrowserExecutionBoundaryText =
    "Только управляемый локальный сайт и отдельная временная сессия. Перед действием откроется системное "
    "подтверждение.";
inline constexpr std::size_t kPreviewTextMaxChars = 512;

struct BrowserActionPreview {
  std::string tool_name;
  std::string origin;
  std::optional<std::string> managed_run_id;
  std::optional<std::string> session_id;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> node_id;
  std::optional<std::string> node_label;     // sanitised
  std::optional<std::string> value_preview;  // sanitised, at most 512 characters
  std::uint64_t value_chars = 0;             // of the value as received
  bool value_truncated = false;
  std::string action_sha256;
};

// The reply of inspect_browser_tool: the 13 members in their order, absent
// values as null.
Json browser_action_preview_json(const BrowserActionPreview& preview);

// Secrets replaced by "[REDACTED]", then every character in U+0000..U+001F,
// U+007F..U+009F, U+202A..U+202E and U+2066..U+2069 removed.
std::string sanitize_preview_text(std::string_view text);

struct ApprovalTarget {
  std::string snapshot_id;
  std::string node_id;
};

struct SessionApprovalFacts {
  std::string origin;
  std::string session_id;
  std::uint64_t navigation_generation = 0;
  std::uint64_t action_sequence = 0;
  std::optional<std::string> snapshot_id;
  std::optional<std::string> node_id;
  std::optional<std::string> node_label;  // role ": " name, first 512 characters
};

// The session's facts under the registry's locks. Unknown session:
// kSessionMismatch; another workspace's: kWorkspaceDrift; no status yet, or
// (with a target) no active snapshot of that id or no enabled node of that
// id: kInvalidTransition.
BrowserOutcome<SessionApprovalFacts> session_approval_context(BrowserSessionPort& sessions,
                                                              std::string_view workspace_id,
                                                              std::string_view session_id,
                                                              const std::optional<ApprovalTarget>& target);

// The context object of a session mutation; nullopt when a text is not valid
// UTF-8 (the object could not be hashed).
std::optional<Json> write_approval_context(const SessionApprovalFacts& facts);

// An optional text member of a preview or attestation record: the text, or null.
Json optional_text(const std::optional<std::string>& text);

// Lowercase hex SHA-256 of the canonical bytes, or their
// "operation_receipt_serialization_failed".
Result<std::string> canonical_json_sha256_hex(const Json& value);

Result<std::string> browser_approval_digest(std::string_view workspace_id, std::string_view tool_name,
                                            const Json& arguments, const Json& context);

// Succeeds only for a supplied digest of 64 bytes equal to the recomputed one
// (case-sensitive); else "browser_approval_changed".
Status check_approval_digest(const std::optional<std::string>& supplied, std::string_view recomputed);

// The preview of one mutation. Locks: the open-workspace registry, then the
// managed-run registry (start) or the session registry and its cache
// (others), each only for its lookup; none while hashing.
Result<BrowserActionPreview> inspect_browser_action(const AppState& state, BrowserSessionPort& sessions,
                                                    std::string_view workspace_id, std::string_view tool_name,
                                                    const Json& arguments);

}  // namespace zarim
