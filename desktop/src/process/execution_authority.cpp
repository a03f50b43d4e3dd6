#include "desktop/src/process/execution_authority.h"

#include "desktop/src/process/process_nonce.h"

namespace zarim {

ExecutionAuthorityStatus revoke_execution_authority(ExecutionAuthorityState& state) {
  std::lock_guard lock(state.mutex);
  if (state.authority) {
    state.authority->revoked.store(true);
    state.authority.reset();
  }
  std::optional<std::string> previous = std::move(state.process_challenge);
  state.process_challenge = generate_process_nonce(previous);
  ExecutionAuthorityStatus status;
  status.status_code = state.process_challenge ? "authority_revoked" : "authority_revoked_entropy_unavailable";
  return status;
}

}  // namespace zarim
