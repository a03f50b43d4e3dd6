#pragma once
// The project index file, "<root digest>.json" in the index directory.
//
// One JSON object, written compact (no white space between tokens), standard
// JSON string escapes, UTF-8, no trailing newline, members in this order:
//
//   {"version":1,                         unsigned 32-bit; always 1
//    "workspace_root_digest":"<64 hex>",  SHA-256 of the root text; the file name
//    "updated_at":"2025-03-01T10:20:30.125+00:00",
//                                         UTC, "+00:00", fraction left out when
//                                         zero, else the fewest of 3, 6, 9 digits
//    "files_reused":N, "files_skipped":N, unsigned 64-bit
//    "truncated":false,
//    "documents":[{"path":"src/a.ts",     "/"-joined, workspace-relative
//                  "size_bytes":N,
//                  "modified_at":"…Z"|null, the scan's RFC 3339 text with milliseconds
//                  "sha256":"<64 hex>",   over the bytes as read
//                  "lines":[{"number":N,  1-based
//                            "preview":"…", trimmed, at most 480 characters
//                            "symbols":["…"]}]}]}
//                                         at most 32; left out when empty
//
// Documents are sorted by the full Unicode lower case of their paths compared
// as UTF-8 bytes (stable). The reader accepts any member order, white space
// and unknown members at every level; a duplicate member, a missing required
// member ("modified_at" and "symbols" may be absent) or a mistyped value
// makes the file unusable.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/project_index/project_index.h"

namespace zarim {

// "2025-03-01T10:20:30.125+00:00": no fraction when the nanoseconds are zero,
// else 3, 6 or 9 digits, the fewest that hold the value exactly.
std::string format_index_time(std::chrono::system_clock::time_point t);

// The compact text above, appended to `out`.
void encode_project_index(const ProjectIndex& index, std::string& out);

// Bounds the reader enforces while it reads: a file beyond them is refused
// without building the rest.
struct IndexReadLimits {
  std::uint64_t max_documents = kIndexMaxDocuments;
  std::uint64_t max_lines = kIndexMaxLines;
};

// Reads the text straight into an index; nullopt when it is not a usable
// index file by the rules above or exceeds `limits`. `reason` (optional)
// says why.
std::optional<ProjectIndex> parse_project_index(std::string_view text, IndexReadLimits limits = {},
                                                std::string* reason = nullptr);

}  // namespace zarim
