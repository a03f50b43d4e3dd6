#pragma once
// What the runner tells the application's log while a session lasts. The
// runner has no channel for it beside its replies, whose members are fixed,
// so it writes one line to its standard error, beginning with
// kRunnerNotePrefix; the session's worker, which reads that stream, passes
// each such line on to the application's log under the session's name.

#include <cstddef>
#include <string>
#include <string_view>

namespace zarim::browser_link {

inline constexpr std::string_view kRunnerNotePrefix = "zarim-browser-runner: ";
// The text of one note, in bytes, after the prefix.
inline constexpr std::size_t kLongestRunnerNote = 512;

// The prefix, the text without control characters, redacted whole when it
// looks like it holds a secret and cut to kLongestRunnerNote bytes on a
// character boundary, and a line feed.
std::string runner_note_line(std::string_view text);

}  // namespace zarim::browser_link
