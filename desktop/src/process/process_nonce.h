#pragma once

#include <optional>
#include <string>

namespace zarim {

// 64 lowercase hex digits of 32 random bytes. A draw that is all zeros or equal
// to `previous` is discarded; at most two draws; nullopt when the random source
// fails or both draws are discarded.
std::optional<std::string> generate_process_nonce(const std::optional<std::string>& previous);

}  // namespace zarim
