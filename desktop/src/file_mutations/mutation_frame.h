#pragma once
// The inspect-then-execute frame shared by the file mutation commands.
//
// Execute, after the command has looked the workspace up, checked write
// access and planned (all on the command's task):
//   prepare the receipt request with the plan's facts, admit it; a committed
//   receipt is replayed from its stored result without a dialog, a failed one
//   refused; then, on one blocking worker: the grant (never falling back to a
//   dialog), or the mode, or the native dialog decides the approval; the
//   filesystem step runs (it takes the root lock itself, so no root lock is
//   ever held while a dialog waits); its outcome commits, fails or marks the
//   receipt ambiguous; back on the task the outcome is audited and answered.
// A mission grant's execution lock is held from its authorisation until the
// filesystem step's outcome is recorded, and released before the commit.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/src/api/call.h"
#include "desktop/src/receipts/mission_grant.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/receipt_records.h"
#include "desktop/src/state/permission_mode.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

class ReceiptStore;

// Which modes show the native dialog when no grant is named.
enum class DialogRule { kAskOnly, kAskAndTrusted };

struct MutationKind {
  std::string_view command;
  OperationClass operation_class;
  MissionOperationClass grant_class;
  DialogRule dialog_rule;
  // Replay refusals: no stored result; a result of another kind; a file
  // result of another action.
  std::string_view corrupt_message;
  std::string_view kind_mismatch_message;
  std::string_view action_mismatch_message;
};

// An identity HMAC that goes into the committed result.
struct ResultIdentity {
  enum Field { kSource, kDestination } field;
  std::string purpose;
  std::string identity;
};

// What a successful filesystem step hands back.
struct MutationOutcome {
  Json data;           // reply "data" members up to and including "permissionMode"
  Json audit_details;  // success details
  FileReceiptResult safe_result;  // identity HMAC members filled from `identities`
  std::vector<ResultIdentity> identities;
};

// Set by a failing filesystem step when the workspace had already changed
// (a created directory kept, an object left under its private name), or when
// its calls show it changed nothing at all (its first change was refused
// before the kernel acted): such a failure is recorded failed whatever its
// code, never in doubt.
struct StepReport {
  bool workspace_changed = false;
  bool nothing_changed = false;
};

struct ReceiptFact {
  std::string name;
  std::optional<std::string> hmac_purpose;  // set: the value enters as its identity HMAC
  std::string value;
};

struct MutationExecution {
  MutationKind kind;
  std::chrono::steady_clock::time_point started;
  std::string workspace_id;  // as requested
  std::optional<std::string> resource;
  std::string operation_id;
  PermissionMode mode = PermissionMode::kAsk;
  std::optional<MissionGrantAuthorization> grant;
  std::string action_sha256;
  std::vector<ReceiptFact> facts;  // the "missionGrantHmac" fact is added by the frame
  // The workspace-relative path of the object whose directory the step may
  // fill with private names (writes and deletions); the receipt keeps where.
  std::optional<std::string> private_name_target;
  // Replay: the reply data up to "permissionMode" and the audit details,
  // rebuilt from the stored result.
  std::function<std::pair<Json, Json>(const FileReceiptResult&)> replay;
  // The native dialog (blocking worker).
  std::function<Status()> confirm;
  // The filesystem step (blocking worker).
  std::function<Result<MutationOutcome>(StepReport&)> step;
};

// Steps from receipt preparation to the answer; answers the call.
void execute_file_mutation(Call& call, const WorkspaceSession& session, MutationExecution execution);

// The blocking part alone (approval, filesystem step, receipt completion);
// exposed for the tests that drive it without a call.
Result<std::pair<Json, Json>> run_file_mutation_worker(const AppHandle& app, const WorkspaceSession& session,
                                      const std::shared_ptr<ReceiptStore>& store,
                                      const NativeOperationToken& token, const MutationExecution& execution);

// Inspect: the plan on a blocking worker, audited. `plan` gives the reply
// data and the success details.
void inspect_file_mutation(Call& call, std::string_view action, std::chrono::steady_clock::time_point started,
                           std::string workspace_id, std::optional<std::string> resource,
                           std::function<Result<std::pair<Json, Json>>(const WorkspaceSession&)> plan);

// The audit resource: the text as sent unless it is blank after trimming.
std::optional<std::string> audit_resource(const std::string& text);

// The "permissionMode" member of a reply or of audit details.
Json mode_json(PermissionMode mode);

}  // namespace zarim
