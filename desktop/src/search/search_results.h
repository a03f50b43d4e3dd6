#pragma once
// What a text or regex search returns: matches with previews, counters, and
// the reply text written straight as compact JSON.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/audit_event.h"

namespace zarim {

inline constexpr std::size_t kPreviewMaxChars = 500;

struct SearchMatch {
  std::string path;          // relative_path_text of the file
  std::uint64_t line = 0;    // 1-based
  std::uint64_t column = 0;  // 1-based, in characters
  std::string preview;
};

struct SearchOutcome {
  std::vector<SearchMatch> matches;
  std::uint64_t files_scanned = 0;
  std::uint64_t files_skipped = 0;
  bool truncated = false;
};

// The first 500 characters of the text, with "…" appended when it had more.
std::string preview_line(std::string_view text);

// {"data":{"matches":[{"path","line","column","preview"}...],"filesScanned",
// "filesSkipped","truncated"},"audit":<event>}: compact, in this order.
std::string serialize_search_reply(const SearchOutcome& outcome, const AuditEvent& event);

// Number of characters of valid UTF-8 text.
std::uint64_t count_chars(std::string_view text);

}  // namespace zarim
