/*
 * Replaces the process challenge and retires an installed authority in one locked step, renders
 * the status record as JSON, and turns away keys that were not set. Revocation takes the mutex and
 * calls the rotation, which takes no lock of its own; the rotation's result picks the status code.
 */
#include "desktop/src/process/execution_authority.h"

#include "desktop/src/lib/unicode.h"

namespace zarim {

namespace {

template <class T>
Json optional_json(const std::optional<T>& v) {
  // An absent value is written as null rather than left out, so the record has the same members
  // whatever is set.
  return v ? Json(*v) : Json(nullptr);
}

bool key_configured(std::string_view key) {
  // Trimming is applied to valid UTF-8 alone. The built-in "UNCONFIGURED\n" loses its line break
  // here and then equals the placeholder.
  std::string_view trimmed = is_valid_utf8(key) ? trim_unicode_white_space(key) : key;
  return !trimmed.empty() && trimmed != "UNCONFIGURED";
}

}  // namespace

Json execution_authority_status_json(const ExecutionAuthorityStatus& s) {
  Json out = Json::object();
  out["installed"] = s.installed;
  out["authorityKind"] = optional_json(s.authority_kind);
  out["expiresUnixMs"] = optional_json(s.expires_unix_ms);
  out["bindingSha256"] = optional_json(s.binding_sha256);
  out["payloadSha256"] = optional_json(s.payload_sha256);
  out["productionCapabilityEnabled"] = s.production_capability_enabled;
  out["statusCode"] = s.status_code;
  return out;
}

bool rotate_authority_challenge(ExecutionAuthorityState& state, EntropySource entropy) {
  // Drawn while the current challenge is still in place, since the generator is given it to avoid
  // a repeat. A failed draw does not return early: the authority is dropped all the same.
  std::optional<std::string> next = generate_process_nonce(state.process_challenge, entropy);
  if (state.authority) {
    // Flag first, then reset: another holder of the shared pointer keeps the object alive and
    // learns of the revocation through the flag alone.
    state.authority->revoked.store(true);
    state.authority.reset();
  }
  // After a failed draw this stores nullopt, so the old challenge does not survive a revocation.
  state.process_challenge = std::move(next);
  return state.process_challenge.has_value();
}

ExecutionAuthorityStatus revoke_execution_authority(ExecutionAuthorityState& state, EntropySource entropy) {
  std::lock_guard lock(state.mutex);
  ExecutionAuthorityStatus status;
  status.status_code =
      rotate_authority_challenge(state, entropy) ? "authority_revoked" : "authority_revoked_entropy_unavailable";
  return status;
}

Status validate_authority_keys(std::string_view acceptance, std::string_view production) {
  for (std::string_view key : {acceptance, production}) {
    if (!key_configured(key)) {
      return new_api_error("windows_execution_authority_unconfigured",
                           "The reviewed Windows execution authority key is UNCONFIGURED.");
    }
  }
  return ok_status();
}

}  // namespace zarim
