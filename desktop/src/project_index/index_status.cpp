/*
 * Summarizes a project index as a status record and writes that record as the JSON reply. Some
 * figures are copied from the index, while the document, line and symbol totals are counted from
 * its contents. The writer takes the record alone, so it can also report a state for which no
 * index exists.
 */
#include "desktop/src/project_index/index_status.h"

#include "desktop/src/lib/json.h"

namespace zarim {

ProjectIndexStatus project_index_status_of(const ProjectIndex& index) {
  ProjectIndexStatus status;
  status.ready = true;
  status.version = index.version;
  status.files_indexed = index.documents.size();
  status.files_reused = index.files_reused;
  status.files_skipped = index.files_skipped;
  // The index stores no totals for lines or symbols, so each call walks every line; the cost grows
  // with the index.
  for (const IndexedDocument& doc : index.documents) {
    status.lines_indexed += doc.lines.size();
    for (const IndexedLine& line : doc.lines) status.symbols_indexed += line.symbols.size();
  }
  status.truncated = index.truncated;
  status.updated_at = index.updated_at;
  return status;
}

const char* project_index_state_text(const ProjectIndexStatus& status) {
  return status.ready ? "ready" : "not_ready";
}

std::string write_project_index_status_reply(const ProjectIndexStatus& status,
                                             const AuditEvent& audit) {
  Json data = Json::object();
  data["state"] = project_index_state_text(status);
  data["version"] = status.version;
  data["filesIndexed"] = status.files_indexed;
  data["filesReused"] = status.files_reused;
  data["filesSkipped"] = status.files_skipped;
  data["linesIndexed"] = status.lines_indexed;
  data["symbolsIndexed"] = status.symbols_indexed;
  data["truncated"] = status.truncated;
  // The key is left out when there is no time, rather than written as null.
  if (status.updated_at) data["updatedAt"] = *status.updated_at;
  Json reply = Json::object();
  reply["data"] = std::move(data);
  write_audit_field(reply, audit);
  return json_dump(reply);
}

}  // namespace zarim
