/*
 * Makes a random hex text from an entropy source that the caller can replace, drawing a second
 * time when the first result is unusable.
 */
#include "desktop/src/process/process_nonce.h"

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/encoding.h"

namespace zarim {

Status system_entropy(std::span<std::uint8_t> out) { return fill_random(out); }

std::optional<std::string> generate_process_nonce(const std::optional<std::string>& previous, EntropySource entropy) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::uint8_t bytes[32];
    if (!entropy(std::span<std::uint8_t>(bytes, 32)).ok()) return std::nullopt;
    std::string text = hex_encode(std::span<const std::uint8_t>(bytes, 32));
    // Each byte gives two digits, so text of '0' alone means that all 32 bytes were zero.
    bool all_zero = text.find_first_not_of('0') == std::string::npos;
    if (all_zero || (previous && *previous == text)) continue;
    return text;
  }
  return std::nullopt;
}

}  // namespace zarim
