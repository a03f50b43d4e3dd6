/*
 * Builds one log line from text by dropping control bytes, redacting, then shortening.
 */
#include "native/browser_link/runner_notes.h"

#include "native/browser_link/text_checks.h"

namespace zarim::browser_link {

std::string runner_note_line(std::string_view text) {
  std::string plain;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) plain.push_back(c);
  }
  // Runs after the filter and before the cut, so neither a control byte nor the length limit can
  // split a secret and hide it from the check.
  plain = redact_secret_text(plain);
  if (plain.size() > kLongestRunnerNote) {
    std::size_t cut = kLongestRunnerNote;
    while (cut > 0 && (static_cast<unsigned char>(plain[cut]) & 0xc0) == 0x80) --cut;
    plain.resize(cut);
  }
  return std::string(kRunnerNotePrefix) + plain + "\n";
}

}  // namespace zarim::browser_link
