#pragma once
// The support audit export: the pretty-printed document of the newest audit
// events and its exclusive write into a folder the user picks.
//
// Document (pretty-printed, two spaces, no trailing newline):
//   {"schemaVersion": 1, "product": "zarim Code", "generatedAt": <RFC 3339 ms Z>,
//    "eventCount": n, "events": [AuditEvent, ...]}
// File name: "zarim-code-support-audit-YYYYMMDD-HHMMSS-hhhhhhhh.json" (UTC time
// taken once per export, eight hex digits fresh for every attempt).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/fs_mutation/fs_ops.h"
#include "desktop/src/lib/audit_event.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/time.h"
#include "platform/dialogs/dialog_provider.h"

namespace zarim {

inline constexpr std::size_t kSupportAuditExportEvents = 2000;
inline constexpr std::size_t kMaxSupportAuditExportBytes = 4'194'304;
inline constexpr int kSupportAuditNameAttempts = 8;
inline constexpr std::string_view kSupportAuditPickerTitle =
    "Choose a folder for the redacted zarim Code support audit";

// The document, size-bounded and secret-scanned:
//   "support_audit_export_failed" (not serialisable),
//   "support_audit_export_too_large", "support_audit_export_sensitive".
Result<std::string> support_audit_document(const std::vector<AuditEvent>& events, SystemTime generated_at);

// "%Y%m%d-%H%M%S" of `t` in UTC.
std::string support_audit_name_timestamp(SystemTime t);
std::string support_audit_file_name(std::string_view timestamp, std::string_view suffix);

struct SupportAuditExportResult {
  bool exported = false;
  std::optional<std::string> file_name;  // the bare name, never the folder
  std::uint64_t event_count = 0;
};

// The blocking part: folder picker, checks of the chosen folder, exclusive
// creation under a fresh name (up to 8 attempts), write and flush. A partly
// written file is removed. A cancelled picker is {exported false}. The name's
// time is taken once the folder is chosen.
Result<SupportAuditExportResult> write_support_audit_export(DialogProvider& dialogs, std::string_view document,
                                                            std::uint64_t event_count, FsOps& fs = system_fs_ops());

}  // namespace zarim
