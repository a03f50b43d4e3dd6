/*
 * Carries a native operation through its durable receipt, so that a repeated request is answered
 * from the record and not run again. A request is prepared, digested under the store's key and
 * admitted, which yields a token; approval, commit, failure and doubt then each present that
 * token. A receipt goes from prepared to approved to committed, or from either of the first two to
 * failed or ambiguous. Changes are made under the receipt lock on a copy of the snapshot, which
 * replaces the live one after it has been persisted. An operation should start only after its
 * approval has been recorded.
 */
#include "desktop/src/receipts/receipt_lifecycle.h"

#include <functional>

#include "desktop/src/lib/unicode.h"
#include "desktop/src/receipts/private_name_scope.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/file_identity.h"

namespace zarim {

namespace {

ApiError refused(std::string_view code, std::string_view message) { return new_api_error(code, message); }

// Accepts lower-case ASCII letters, digits and underscores, and refuses an empty code:
// result_commit_failed passes, Result-Failed does not.
bool is_reason_code(std::string_view code) {
  if (code.empty()) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A fact value: at most 256 bytes, valid UTF-8, no C0 or C1 control.
bool is_safe_fact_value(std::string_view value) {
  // The limit counts bytes, not characters: 100 characters of three bytes each make 300 and are
  // refused. Validity comes first because the loop below decodes the value character by character.
  if (value.size() > 256 || !is_valid_utf8(value)) return false;
  for (std::size_t pos = 0; pos < value.size();)
    if (is_c0_or_c1_control(utf8_next(value, pos))) return false;
  return true;
}

// Returns the first rule broken. Optional fields are checked only when present, and the operation
// id needs at least 16 characters where the other identifiers accept one.
Status validate_request(const NativeOperationRequest& r) {
  ZARIM_TRY(validate_opaque_identifier("operationId", r.operation_id, 16, 128));
  ZARIM_TRY(validate_opaque_identifier("workspaceId", r.workspace_id, 1, 128));
  ZARIM_TRY(validate_sha256_hex("workspaceRootIdentity", r.workspace_root_identity));
  if (r.action_sha256) ZARIM_TRY(validate_sha256_hex("actionSha256", *r.action_sha256));
  if (r.command_sha256) ZARIM_TRY(validate_sha256_hex("commandSha256", *r.command_sha256));
  if (r.run_id) ZARIM_TRY(validate_opaque_identifier("runId", *r.run_id, 1, 128));
  if (r.facts.size() > kMaxReceiptFacts)
    return refused("receipt_request_invalid", "The native receipt envelope contains too many safe facts.");
  for (const auto& [name, value] : r.facts) {
    ZARIM_TRY(validate_opaque_identifier("receiptFactName", name, 1, 64));
    if (!is_safe_fact_value(value))
      return refused("receipt_request_invalid", "A native receipt fact is not a bounded safe value.");
  }
  return ok_status();
}

// The compare-and-set pattern of every transition: under the receipt lock, on
// a copy; the copy becomes live only once it is durable.
using Change = std::function<Status(StoredReceipt&, std::uint64_t new_sequence, UtcInstant now)>;

// Takes the receipt lock itself and runs the change while holding it. An error from the change or
// from persisting leaves the live snapshot as it was, since only the copy was touched.
Status transition(ReceiptStore& store, const NativeOperationToken& token,
                  std::initializer_list<ReceiptState> sources, const Change& change) {
  std::lock_guard lock(store.receipt_mutex);
  StoreSnapshot copy = store.receipts;
  copy.sequence = next_receipt_sequence(store);
  auto it = copy.receipts.find(token.operation_id);
  if (it == copy.receipts.end())
    return refused("operation_receipt_not_found", "The native operation receipt no longer exists.");
  StoredReceipt& receipt = it->second;
  // The id alone is not enough: the token must also carry the digest the receipt was admitted
  // with, so a token made for another request cannot move this one.
  if (receipt.request_digest != token.request_digest) {
    return refused("operation_receipt_mismatch",
                   "The native operation token does not match its durable request digest.");
  }
  // The state must be one of the sources, which stops a step from being applied twice: approving
  // an approved receipt returns the conflict, with approved as the state in its details.
  bool from_source = false;
  for (ReceiptState s : sources) from_source = from_source || receipt.state == s;
  if (!from_source) {
    return api_error_with_details("operation_receipt_state_conflict",
                                  "The durable operation receipt rejected an invalid compare-and-set transition.",
                                  Json{{"state", std::string(receipt_state_wire_name(receipt.state))}});
  }
  const UtcInstant now = store.now();
  // The change is handed the new sequence because a commit signs it. The receipt's own sequence
  // and time are stamped afterwards, for every transition alike.
  ZARIM_TRY(change(receipt, copy.sequence, now));
  receipt.sequence = copy.sequence;
  receipt.updated_at = now;
  ZARIM_TRY(persist_receipt_store(store, copy));
  store.receipts = std::move(copy);
  return ok_status();
}

}  // namespace

// Only assembles the request; its fields are validated at admission.
PreparedOperation prepare_native_operation_request_for(
    std::shared_ptr<ReceiptStore> store, std::string workspace_id, std::string workspace_root_identity_hmac,
    std::string operation_id, OperationClass operation_class, PermissionMode mode, std::string action_sha256,
    std::optional<std::string> command_sha256, std::optional<std::string> run_id,
    std::map<std::string, std::string> facts) {
  // Overwrites a fact of this name from the caller. It also counts towards the limit: a caller
  // that already passes kMaxReceiptFacts other facts ends up one over and is refused at admission.
  facts["operationClass"] = std::string(operation_class_wire_name(operation_class));
  NativeOperationRequest r;
  r.operation_id = std::move(operation_id);
  r.workspace_id = std::move(workspace_id);
  r.workspace_root_identity = std::move(workspace_root_identity_hmac);
  r.permission_mode = std::string(permission_mode_name(mode));
  r.action_sha256 = std::move(action_sha256);
  r.command_sha256 = std::move(command_sha256);
  r.run_id = std::move(run_id);
  r.facts = std::move(facts);
  r.operation_class = operation_class;
  return PreparedOperation{std::move(store), std::move(r)};
}

// The store has to be there first, because its key turns the identity of the session's root into
// the HMAC that the request carries in place of the identity itself.
Result<PreparedOperation> prepare_native_operation_request(
    const std::shared_ptr<ReceiptStoreSlot>& slot, const WorkspaceSession& session, std::string operation_id,
    OperationClass operation_class, PermissionMode mode, std::string action_sha256,
    std::optional<std::string> command_sha256, std::optional<std::string> run_id,
    std::map<std::string, std::string> facts) {
  ZARIM_ASSIGN_OR_RETURN(std::shared_ptr<ReceiptStore> store, ensure_receipt_store(slot));
  ZARIM_ASSIGN_OR_RETURN(FileIdentity root, session_root_identity(session));
  ZARIM_ASSIGN_OR_RETURN(std::string root_hmac,
                         identity_hmac(store->hmac_key(), kWorkspaceRootIdentityPurpose, root));
  return prepare_native_operation_request_for(std::move(store), session.info.id, std::move(root_hmac),
                                              std::move(operation_id), operation_class, mode,
                                              std::move(action_sha256), std::move(command_sha256),
                                              std::move(run_id), std::move(facts));
}

// On failure the facts stay unchanged; on success a fact already under this name is replaced.
Status add_identity_hmac_fact(const ReceiptStore& store, std::map<std::string, std::string>& facts,
                              const std::string& name, std::string_view purpose, std::string_view identity) {
  ZARIM_ASSIGN_OR_RETURN(std::string mac, identity_hmac(store.hmac_key(), purpose, identity));
  facts[name] = std::move(mac);
  return ok_status();
}

// This digest decides whether a reused operation id means the same request. Absent optional fields
// are left out, not written as null. The private names are not part of it: they hold the writing
// process's pid, so a repeat after a restart would otherwise count as a different request.
Result<std::string> receipt_request_digest(const ReceiptStore& store, const NativeOperationRequest& r) {
  Json body = Json::object();
  body["operationId"] = r.operation_id;
  body["operationClass"] = operation_class_wire_name(r.operation_class);
  body["workspaceId"] = r.workspace_id;
  body["workspaceRootIdentity"] = r.workspace_root_identity;
  if (r.permission_mode) body["permissionMode"] = *r.permission_mode;
  if (r.action_sha256) body["actionSha256"] = *r.action_sha256;
  if (r.command_sha256) body["commandSha256"] = *r.command_sha256;
  if (r.run_id) body["runId"] = *r.run_id;
  if (!r.facts.empty()) {
    Json facts = Json::object();
    for (const auto& [k, v] : r.facts) facts[k] = v;
    body["facts"] = std::move(facts);
  }
  ZARIM_ASSIGN_OR_RETURN(std::string bytes, canonical_json_bytes(body));
  return domain_hmac_hex(store.hmac_key(), kReceiptRequestLabel, bytes);
}

// The lookup, the limits and the insertion share one hold of the lock, so two callers with the
// same id cannot both be admitted. The second finds the first one's receipt and is answered from
// its state.
AdmissionOutcome admit_operation_receipt(ReceiptStore& store, const NativeOperationRequest& request) {
  if (Status st = validate_request(request); !st.ok()) return AdmissionRefused{st.take_error()};
  auto digest = receipt_request_digest(store, request);
  if (!digest.ok()) return AdmissionRefused{digest.take_error()};

  std::lock_guard lock(store.receipt_mutex);
  const auto& live = store.receipts.receipts;
  // A known id is settled before the limits below are looked at, so a full store still answers a
  // repeat of a committed or failed operation.
  if (auto it = live.find(request.operation_id); it != live.end()) {
    const StoredReceipt& r = it->second;
    if (r.request_digest != *digest) {
      return AdmissionRefused{refused("operation_id_reused",
                                      "The operationId is already bound to a different immutable native request.")};
    }
    switch (r.state) {
      case ReceiptState::kPrepared:
      case ReceiptState::kApproved:
        return AdmissionRefused{
            refused("operation_in_progress", "The exact native operation is already prepared or executing.")};
      case ReceiptState::kCommitted: {
        // The stored receipt is checked again before its result is replayed. If that check fails
        // the request is refused, and the operation is still not run.
        auto summary = check_committed_receipt(r);
        if (!summary.ok()) return AdmissionRefused{summary.take_error()};
        return AdmissionReplay{r.safe_result, std::move(summary).value(), r.created_at};
      }
      // A recorded failure is final for this id; another attempt needs a new one.
      case ReceiptState::kFailed:
        return AdmissionPreviouslyFailed{r.error_code, r.created_at};
      // The details carry the operation id and the request digest, the pair that a reconcile
      // request names the receipt by.
      case ReceiptState::kAmbiguous:
        return AdmissionRefused{api_error_with_details(
            "operation_recovery_required", "This operation crossed a crash boundary and will not execute automatically.",
            Json{{"operationId", r.operation_id},
                 {"receiptVersion", 1},
                 {"requestDigest", r.request_digest},
                 {"reasonCode", r.error_code ? Json(*r.error_code) : Json(nullptr)}})};
    }
  }

  // Covers receipts in any state, finished ones included, so a run id names at most one process
  // receipt admitted here. release_receipt_active_reference depends on this when it stops at its
  // first match. Receipts of other classes may share the run id.
  if (is_process_operation_class(request.operation_class) && request.run_id) {
    for (const auto& [id, r] : live) {
      if (is_process_operation_class(r.operation_class) && r.run_id == request.run_id) {
        return AdmissionRefused{refused("receipt_run_id_reused",
                                        "The process runId is already bound to another durable start receipt.")};
      }
    }
  }
  // Both counts are taken before this request is added, hence the test with >=: at one below the
  // limit it is still admitted and fills the last place.
  std::uint64_t pending = 0;
  std::uint64_t ambiguous = 0;
  for (const auto& [id, r] : live) {
    pending += is_pending(r.state) ? 1 : 0;
    ambiguous += r.state == ReceiptState::kAmbiguous ? 1 : 0;
  }
  if (pending >= kMaxPendingReceipts) {
    return AdmissionRefused{api_error_with_details(
        "receipt_pending_limit", "Too many native operations are already awaiting approval or completion.",
        Json{{"pending", pending}, {"maxPending", kMaxPendingReceipts}})};
  }
  if (ambiguous >= kMaxAmbiguousReceipts) {
    return AdmissionRefused{api_error_with_details(
        "receipt_recovery_required",
        "Ambiguous native operations must be reviewed before another mutation can be admitted.",
        Json{{"ambiguous", ambiguous}, {"maxAmbiguous", kMaxAmbiguousReceipts}})};
  }

  StoreSnapshot copy = store.receipts;
  copy.sequence = next_receipt_sequence(store);
  const UtcInstant now = store.now();
  StoredReceipt r;
  r.operation_id = request.operation_id;
  r.operation_class = request.operation_class;
  r.workspace_id = request.workspace_id;
  r.run_id = request.run_id;
  r.request_digest = *digest;
  r.state = ReceiptState::kPrepared;
  r.sequence = copy.sequence;
  r.created_at = now;
  r.updated_at = now;
  r.device_key_id = store.device_key_id();
  // Process receipts start out holding a reference. It is dropped by a failure, by the commit of a
  // run command, or by release_receipt_active_reference.
  r.active_reference = is_process_operation_class(request.operation_class);
  r.private_names = request.private_names;
  copy.receipts[r.operation_id] = r;
  // If persisting fails, the caller gets no token and the live snapshot has no trace of the
  // receipt.
  if (Status st = persist_receipt_store(store, copy); !st.ok()) return AdmissionRefused{st.take_error()};
  store.receipts = std::move(copy);
  return AdmissionAdmitted{NativeOperationToken{request.operation_id, *digest, now}};
}

// The recorded reason becomes the error code, so a repeat of a denied operation reports
// user_rejected; without a recorded reason the general code is used.
ApiError previously_failed_error(const AdmissionPreviouslyFailed& outcome) {
  return new_api_error(outcome.error_code ? *outcome.error_code : "operation_previously_failed",
                       "The exact native operation previously reached a durable failed state and was not repeated.");
}

// Accepts a prepared receipt only, so a second approval, or one after a failure, returns a state
// conflict.
Status approve_operation_receipt(ReceiptStore& store, const NativeOperationToken& token) {
  return transition(store, token, {ReceiptState::kPrepared}, [](StoredReceipt& r, std::uint64_t, UtcInstant) {
    r.state = ReceiptState::kApproved;
    r.error_code.reset();
    return ok_status();
  });
}

// Either outcome of the approval is recorded. A refusal closes the receipt as failed, since with
// before_execution set there is a reason for any code, and the caller gets the approval's own
// error back unless recording it failed too.
Status settle_operation_approval(ReceiptStore& store, const NativeOperationToken& token, const Status& approval) {
  if (approval.ok()) return approve_operation_receipt(store, token);
  return fail_operation_receipt(store, token, approval.error(), /*before_execution=*/true);
}

// The result is validated and digested before the lock is taken. Any error leaves the live receipt
// approved, from where mark_operation_result_uncommitted can still put it in doubt.
Result<ReceiptSummary> commit_operation_receipt(ReceiptStore& store, const NativeOperationToken& token,
                                                const SafeReceiptResult& result) {
  ZARIM_TRY(validate_safe_result(result));
  ZARIM_ASSIGN_OR_RETURN(std::string canonical, canonical_json_bytes(safe_result_to_json(result)));
  const std::string result_digest = receipt_result_digest(canonical);
  std::optional<ReceiptSummary> summary;
  ZARIM_TRY(transition(store, token, {ReceiptState::kApproved},
                       [&](StoredReceipt& r, std::uint64_t sequence, UtcInstant) -> Status {
                         // Needs the stored receipt to compare the result with, so it runs inside
                         // the transition and not with the validation above.
                         ZARIM_TRY(check_safe_result_class(r, result));
                         // The signature binds request digest, result digest and sequence
                         // together, so none of the three may change once it is made.
                         ZARIM_ASSIGN_OR_RETURN(
                             std::string signature,
                             store.device_key().sign_hex(
                                 receipt_attestation_message(r.request_digest, result_digest, sequence)));
                         r.state = ReceiptState::kCommitted;
                         r.safe_result = result;
                         r.result_digest = result_digest;
                         r.receipt_signature = std::move(signature);
                         // A command is over when its result is committed. Other process classes
                         // keep their reference past the commit, until it is released by run id.
                         if (r.operation_class == OperationClass::kRunCommand) r.active_reference = false;
                         // transition would set the same value, but only after this change
                         // returns, and the check on the next line should see the receipt as it
                         // will be stored.
                         r.sequence = sequence;
                         // Runs the same check that a later replay will, before anything is
                         // written: a receipt that would not pass it is not persisted as
                         // committed.
                         ZARIM_ASSIGN_OR_RETURN(summary, check_committed_receipt(r));
                         return ok_status();
                       }));
  // Filled whenever the transition succeeded, because the change assigns it before returning ok.
  return std::move(*summary);
}

// Records that the outcome is unknown, which blocks an automatic repeat and counts towards the
// ambiguous limit. Committed, failed and already ambiguous receipts are not accepted.
Status mark_operation_receipt_ambiguous(ReceiptStore& store, const NativeOperationToken& token,
                                        std::string_view reason_code, const std::optional<PrivateNameScope>& left) {
  if (!is_reason_code(reason_code)) {
    return refused("receipt_error_code_invalid", "The receipt error code is not a bounded stable identifier.");
  }
  return transition(store, token, {ReceiptState::kPrepared, ReceiptState::kApproved},
                    [&](StoredReceipt& r, std::uint64_t, UtcInstant) {
                      r.state = ReceiptState::kAmbiguous;
                      r.error_code = std::string(reason_code);
                      // What was seen in the folder replaces only the found names and the target's
                      // presence; the rest of the scope stays as admitted. Without left, the scope
                      // is logged as the receipt already has it. The log entry comes before
                      // persisting, so it appears even if that fails.
                      if (r.private_names) {
                        if (left) {
                          r.private_names->found = left->found;
                          r.private_names->target_present = left->target_present;
                        }
                        log_private_name_scope(r.operation_id, "is in doubt (" + *r.error_code + ")",
                                               *r.private_names);
                      }
                      return ok_status();
                    });
}

// For a side effect that happened but whose commit failed. If marking the receipt fails as well,
// ambiguityCode holds that second error; otherwise it is null. The caller is told not to retry in
// both cases.
ApiError mark_operation_result_uncommitted(ReceiptStore& store, const NativeOperationToken& token,
                                           const ApiError& commit_error, const std::optional<PrivateNameScope>& left) {
  Status marked = mark_operation_receipt_ambiguous(store, token, "result_commit_failed", left);
  return api_error_with_details(
      "operation_result_uncommitted",
      "The local side effect completed but its durable receipt could not be committed; automatic retry is blocked.",
      Json{{"operationId", token.operation_id},
           {"requestDigest", token.request_digest},
           {"receiptCode", commit_error.code},
           {"ambiguityCode", marked.ok() ? Json(nullptr) : Json(marked.error().code)},
           {"sideEffectCompleted", true},
           {"automaticRetryAllowed", false}});
}

// Gives the reason to record when it is known that nothing was executed, or nothing when the
// outcome is in doubt. After execution began, file_changed still gives pre_execution_failed, while
// native_approval_denied and codes not in the table give no reason. Before execution, a code not
// in the table gives pre_execution_failed.
std::optional<std::string> receipt_failure_reason(std::string_view code, bool before_execution) {
  struct Known {
    std::string_view code;
    // True when the code itself rules out an effect, even if it was reported after execution had
    // begun.
    bool known_after;
    std::string_view reason;
  };
  static constexpr Known kTable[] = {
      {"expected_file_missing", true, "precondition_failed"},
      {"native_approval_denied", false, "user_rejected"},
      {"command_cancelled_before_start", true, "cancelled_before_execution"},
      {"managed_run_id_in_use", true, "run_id_in_use"},
      {"workspace_not_open", true, "workspace_not_open"},
      {"destination_exists", true, "destination_exists"},
      {"permission_mode_blocked", true, "permission_mode_blocked"},
      {"file_changed", true, "pre_execution_failed"},
      {"source_identity_changed", true, "pre_execution_failed"},
      {"destination_parent_changed", true, "pre_execution_failed"},
  };
  for (const auto& k : kTable) {
    if (k.code != code) continue;
    if (before_execution || k.known_after) return std::string(k.reason);
    return std::nullopt;
  }
  if (before_execution) return std::string("pre_execution_failed");
  return std::nullopt;
}

namespace {
// The operation's own error goes back unchanged once the receipt is closed. If closing failed,
// both codes are reported, as the receipt may still be open and block a repeat.
ApiError finalised_or_transition_failed(const NativeOperationToken& token, const ApiError& error,
                                        const Status& finalised) {
  if (finalised.ok()) return error;
  return api_error_with_details("operation_receipt_transition_failed",
                                "The local operation failed and its durable receipt could not be finalized.",
                                Json{{"operationId", token.operation_id},
                                     {"operationCode", error.code},
                                     {"receiptCode", finalised.error().code}});
}
}  // namespace

// Skips the reason table on purpose: once something has changed, even a code such as
// destination_exists no longer proves that nothing was done.
ApiError fail_operation_receipt_after_change(ReceiptStore& store, const NativeOperationToken& token,
                                             const ApiError& error, const std::optional<PrivateNameScope>& left) {
  return finalised_or_transition_failed(
      token, error, mark_operation_receipt_ambiguous(store, token, "execution_outcome_unknown", left));
}

// A known reason ends the receipt as failed; without one it becomes ambiguous, and only then is
// left used.
ApiError fail_operation_receipt(ReceiptStore& store, const NativeOperationToken& token, const ApiError& error,
                                bool before_execution, const std::optional<PrivateNameScope>& left) {
  const auto reason = receipt_failure_reason(error.code, before_execution);
  Status finalised =
      reason ? transition(store, token, {ReceiptState::kPrepared, ReceiptState::kApproved},
                          [&](StoredReceipt& r, std::uint64_t, UtcInstant) {
                            r.state = ReceiptState::kFailed;
                            r.error_code = *reason;
                            r.active_reference = false;
                               return ok_status();
                          })
             : mark_operation_receipt_ambiguous(store, token, "execution_outcome_unknown", left);
  return finalised_or_transition_failed(token, error, finalised);
}

// Can be repeated: when no receipt matches, or its reference is already gone, it returns ok and
// writes nothing.
Status release_receipt_active_reference(ReceiptStore& store, std::string_view workspace_id,
                                        std::string_view run_id) {
  std::lock_guard lock(store.receipt_mutex);
  StoreSnapshot copy = store.receipts;
  StoredReceipt* target = nullptr;
  for (auto& [id, r] : copy.receipts) {
    if (is_process_operation_class(r.operation_class) && r.workspace_id == workspace_id && r.run_id &&
        *r.run_id == run_id) {
      target = &r;
      break;
    }
  }
  if (!target || !target->active_reference) return ok_status();
  target->active_reference = false;
  target->updated_at = store.now();
  // Only the snapshot's sequence moves on. The receipt keeps its own, because the signature of a
  // committed receipt covers it.
  copy.sequence = next_receipt_sequence(store);
  ZARIM_TRY(persist_receipt_store(store, copy));
  store.receipts = std::move(copy);
  return ok_status();
}

}  // namespace zarim
