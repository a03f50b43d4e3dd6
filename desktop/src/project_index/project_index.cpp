/*
 * Joins the previews of an index into one lower-cased string, with tables that tell where each
 * line and document starts. A first pass over the index sizes the buffers and a second fills them;
 * the index is moved into the entry last, since both passes read it.
 */
#include "desktop/src/project_index/project_index.h"

#include "desktop/src/lib/unicode.h"

namespace zarim {
namespace {

bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

ProjectIndexCacheEntry make_project_index_entry(ProjectIndex index) {
  ProjectIndexCacheEntry entry;
  std::size_t lines = 0;
  std::size_t bytes = 0;
  for (const IndexedDocument& doc : index.documents) {
    lines += doc.lines.size();
    for (const IndexedLine& line : doc.lines) bytes += line.preview.size() + 1;
  }
  // The sixteenth extra is room for characters whose lower case takes more bytes.
  entry.lowered.reserve(bytes + bytes / 16);
  entry.line_start.reserve(lines + 1);
  entry.line_ascii.reserve(lines);
  entry.document_line.reserve(index.documents.size() + 1);
  std::uint32_t line_index = 0;
  for (const IndexedDocument& doc : index.documents) {
    entry.document_line.push_back(line_index);
    for (const IndexedLine& line : doc.lines) {
      entry.line_start.push_back(entry.lowered.size());
      const bool ascii = is_ascii(line.preview);
      entry.line_ascii.push_back(ascii);
      if (ascii) {
        for (const char c : line.preview) {
          entry.lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
        }
      } else {
        entry.lowered += unicode_lowercase(line.preview);
      }
      entry.lowered.push_back('\n');
      ++line_index;
    }
  }
  // The end value lets a document's lines be read as a range; one without lines gets an empty
  // range.
  entry.document_line.push_back(line_index);
  entry.line_start.push_back(entry.lowered.size());
  entry.index = std::move(index);
  return entry;
}

}  // namespace zarim
