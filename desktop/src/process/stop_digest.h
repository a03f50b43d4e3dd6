#pragma once
// What a stop binds itself to: the original start receipt of a run (its
// request digest names the run generation) and the stop's own action digest.

#include <optional>
#include <string>
#include <string_view>

namespace zarim {

class ReceiptStore;

// SHA-256 (lowercase hex) of "stop-command", workspaceId, runId and the start
// receipt's request digest, joined by single zero bytes.
std::string stop_digest(std::string_view workspace_id, std::string_view run_id, std::string_view start_request_digest);

// Under the store's lock, the request digest of the first process-start
// receipt (run_command, start_managed_command, start_shell_command) of this
// workspace and runId, whatever its state.
std::optional<std::string> find_original_start_digest(ReceiptStore& store, std::string_view workspace_id,
                                                      std::string_view run_id);

// Under the store's lock: whether that start receipt, with this request
// digest, still holds its active reference.
bool find_start_receipt(ReceiptStore& store, std::string_view workspace_id, std::string_view run_id,
                        std::string_view start_request_digest);

}  // namespace zarim
