#pragma once
// One end of the runner link: what binds its frames to the session, the key
// that authenticates them and the two sequence counters.

#include <cstdint>
#include <string>

#include "desktop/src/lib/secret_buffer.h"
#include "native/browser_link/contract_records.h"

namespace zarim::browser_link {

struct RunnerPipeSession {
  std::string session_id;
  SecretBytes key;  // 32 bytes; cleansed when the session goes
  std::uint64_t outgoing_sequence = 1;
  std::uint64_t expected_sequence = 1;
  RunNonce run_nonce{};
  std::uint64_t workspace_generation = 0;
  Bytes32 workspace_digest{};
  Bytes32 binding_digest{};
  std::uint8_t own_direction = 0;
  std::uint8_t peer_direction = 0;
};

}  // namespace zarim::browser_link
