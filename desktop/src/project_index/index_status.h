/*
 * Defines the record that carries an index's state and counts to the JSON reply. An index is
 * turned into a record first, and the record is then written together with an audit event.
 */
#pragma once
// What refresh_project_index and project_index_status answer about an index.

#include <cstdint>
#include <optional>
#include <string>

#include "desktop/src/lib/audit_event.h"
#include "desktop/src/project_index/project_index.h"

namespace zarim {

// A default-constructed record is the "not_ready" answer: zero counts, no time and the current
// format version, with no index needed to build it.
struct ProjectIndexStatus {
  bool ready = false;  // "ready" | "not_ready"
  std::uint32_t version = kProjectIndexVersion;
  std::uint64_t files_indexed = 0;
  std::uint64_t files_reused = 0;
  std::uint64_t files_skipped = 0;
  std::uint64_t lines_indexed = 0;
  std::uint64_t symbols_indexed = 0;
  bool truncated = false;
  std::optional<std::string> updated_at;
};

// The "ready" record of an index.
ProjectIndexStatus project_index_status_of(const ProjectIndex& index);

const char* project_index_state_text(const ProjectIndexStatus& status);

// {"data":{"state","version","filesIndexed","filesReused","filesSkipped",
// "linesIndexed","symbolsIndexed","truncated"[,"updatedAt"]},"audit":<event>}
std::string write_project_index_status_reply(const ProjectIndexStatus& status,
                                             const AuditEvent& audit);

}  // namespace zarim
