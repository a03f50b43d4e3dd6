#include "native/browser_link/runner_notes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarim::browser_link {
namespace {

TEST(RunnerNotes, ANoteIsOneBoundedLineWithNothingSecret) {
  const std::string prefix(kRunnerNotePrefix);
  struct Case {
    std::string text;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {"the page did not load", prefix + "the page did not load\n"},
           // A line break, a carriage return or an escape from the page never
           // starts a line of its own in the log, nor moves its cursor.
           {"one\ntwo\r\x1b[2Kthree\x7f", prefix + "onetwo[2Kthree\n"},
           {"http://127.0.0.1:5173/a access_token=abc", prefix + "[REDACTED_SECRET]\n"},
           {std::string(600, 'a'), prefix + std::string(kLongestRunnerNote, 'a') + "\n"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(runner_note_line(c.text), c.line);
  }
  // Cut on a character's first byte: 511 one-byte letters and then a
  // two-byte one keep only the letters.
  const std::string two_byte = "д";
  EXPECT_EQ(runner_note_line(std::string(kLongestRunnerNote - 1, 'a') + two_byte + two_byte),
            prefix + std::string(kLongestRunnerNote - 1, 'a') + "\n");
}

}  // namespace
}  // namespace zarim::browser_link
