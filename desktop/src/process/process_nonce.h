#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "desktop/src/lib/result.h"

namespace zarim {

// Fills a buffer from the operating system's entropy source.
using EntropySource = Status (*)(std::span<std::uint8_t> out);

// The system's entropy source (getentropy through the crypto library).
Status system_entropy(std::span<std::uint8_t> out);

// 64 lowercase hex digits of 32 random bytes. A draw that is all zeros or equal
// to `previous` is discarded; at most two draws; nullopt when the entropy
// source fails (at once, no second draw) or both draws are discarded.
std::optional<std::string> generate_process_nonce(const std::optional<std::string>& previous,
                                                  EntropySource entropy = system_entropy);

}  // namespace zarim
