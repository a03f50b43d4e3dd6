#pragma once
// The Windows execution authority: its per-process challenge, its status
// record and the check of the two reviewed keys. In this build both keys are
// the placeholder "UNCONFIGURED", so no authority is ever installed; what
// stays live is the challenge, replaced at every clear or revocation.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/process/process_nonce.h"
#include "desktop/src/state/app_state.h"

namespace zarim {

struct ExecutionAuthority {
  // Set when the authority is revoked; a holder of a copy checks it before use.
  std::atomic<bool> revoked{false};
};

// The status record: always "not installed" in this build.
struct ExecutionAuthorityStatus {
  bool installed = false;
  std::optional<std::string> authority_kind;  // "acceptance_lease" | "production_receipt"
  std::optional<std::uint64_t> expires_unix_ms;
  std::optional<std::string> binding_sha256;
  std::optional<std::string> payload_sha256;
  bool production_capability_enabled = false;
  // "authority_revoked", or "authority_revoked_entropy_unavailable" when no
  // fresh process challenge could be drawn (none is then left).
  std::string status_code;
};

// {"installed", "authorityKind", "expiresUnixMs", "bindingSha256",
//  "payloadSha256", "productionCapabilityEnabled", "statusCode"}, in order.
Json execution_authority_status_json(const ExecutionAuthorityStatus& status);

// The caller holds the state's mutex: draws a challenge differing from the
// current one, drops any installed authority (marking it revoked) and keeps
// the new challenge, or none when the draw failed. Whether one is present.
bool rotate_authority_challenge(ExecutionAuthorityState& state, EntropySource entropy = system_entropy);

// Under the state's mutex: rotate_authority_challenge and the status record.
// Never fails.
ExecutionAuthorityStatus revoke_execution_authority(ExecutionAuthorityState& state,
                                                    EntropySource entropy = system_entropy);

// The reviewed keys compiled into this build.
inline constexpr std::string_view kAcceptanceAuthorityKey = "UNCONFIGURED\n";
inline constexpr std::string_view kProductionAuthorityKey = "UNCONFIGURED\n";

// Each key in turn: one that is empty or "UNCONFIGURED" after trimming white
// space fails windows_execution_authority_unconfigured.
Status validate_authority_keys(std::string_view acceptance = kAcceptanceAuthorityKey,
                               std::string_view production = kProductionAuthorityKey);

}  // namespace zarim
