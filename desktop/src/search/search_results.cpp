#include "desktop/src/search/search_results.h"

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unicode.h"

namespace zarim {

std::string preview_line(std::string_view text) {
  const std::string_view head = utf8_prefix_scalars(text, kPreviewMaxChars);
  std::string out(head);
  if (head.size() < text.size()) out += "\xE2\x80\xA6";  // "…"
  return out;
}

std::uint64_t count_chars(std::string_view text) {
  std::uint64_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string serialize_search_reply(const SearchOutcome& outcome, const AuditEvent& event) {
  std::string out = "{\"data\":{\"matches\":[";
  bool first = true;
  for (const SearchMatch& m : outcome.matches) {
    if (!first) out += ',';
    first = false;
    out += "{\"path\":";
    out += json_dump(Json(m.path));
    out += ",\"line\":";
    out += std::to_string(m.line);
    out += ",\"column\":";
    out += std::to_string(m.column);
    out += ",\"preview\":";
    out += json_dump(Json(m.preview));
    out += '}';
  }
  out += "],\"filesScanned\":";
  out += std::to_string(outcome.files_scanned);
  out += ",\"filesSkipped\":";
  out += std::to_string(outcome.files_skipped);
  out += ",\"truncated\":";
  out += outcome.truncated ? "true" : "false";
  out += "},\"audit\":";
  out += json_dump(serialize_audit_event(event));
  out += '}';
  return out;
}

}  // namespace zarim
