#pragma once
// The execution authority installed for this process and its revocation.

#include <atomic>
#include <string>

#include "desktop/src/state/app_state.h"

namespace zarim {

struct ExecutionAuthority {
  // Set when the authority is revoked; a holder of a copy checks it before use.
  std::atomic<bool> revoked{false};
};

struct ExecutionAuthorityStatus {
  bool installed = false;
  // "authority_revoked", or "authority_revoked_entropy_unavailable" when no
  // fresh process challenge could be drawn (none is then left).
  std::string status_code;
};

// Under the state's own mutex: marks the installed authority revoked and drops
// it, and replaces the process challenge by a fresh one that differs from the
// previous. Never fails.
ExecutionAuthorityStatus revoke_execution_authority(ExecutionAuthorityState& state);

}  // namespace zarim
