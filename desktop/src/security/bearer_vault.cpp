/*
 * Guards the one stored session credential on its way into and out of the secret backend. The same
 * validation runs before a store and after a read, so a refused value is neither written nor
 * handed out. An atomic flag in the vault records that the credential has been handed out, stored
 * or deleted in this process; hydrate_bearer refuses once it is set and clears it only when the
 * backend read fails. Text that the secret pattern recognises must also decode as a session token,
 * which is what the parsing helpers are for.
 */
#include "desktop/src/security/bearer_vault.h"

#include <array>
#include <cstdint>
#include <limits>
#include <unordered_set>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/lib/json.h"
#include "desktop/src/lib/unicode.h"
#include "desktop/src/security/secret_pattern.h"
#include "platform/secret_store/credential_backend.h"
#include "platform/secret_store/generic_password.h"
#include "platform/secret_store/keychain_credential_backend.h"

namespace zarim {

namespace {

// Applies to each encoded part, the signature included, in addition to the limit on the whole
// credential.
constexpr std::size_t kMaxTokenPartBytes = 2048;
constexpr std::size_t kMaxSubjectBytes = 320;
constexpr std::int64_t kMaxLifetimeSeconds = 31'622'400;  // 366 days

ApiError provider_credential_forbidden() {
  return new_api_error("provider_credential_forbidden",
                       "Provider credentials cannot be stored by zarim Code.");
}

ApiError invalid_characters() {
  return new_api_error("invalid_zarim_bearer",
                       "The zarim bearer cannot contain whitespace or control characters.");
}

// Base64url without padding, canonical: no "=", no length of 4n+1, and the
// unused low bits of the last character zero.
std::optional<SecretString> base64url_decode_canonical(std::string_view text) {
  // Four characters carry three bytes; a single character left over holds 6 bits, too few for a
  // byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '-') v = 62;
    else if (ch == '_') v = 63;
    else return std::nullopt;
    // Old bits may fall off the top of the accumulator without harm, because at most the lowest 12
    // are still needed after each shift.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // For "QUI" the values are 16, 20 and 8: after the second there are 12 bits, giving 65 ("A")
    // with 4 left; after the third there are 10, giving 66 ("B") with 2 left.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // "QUI" and "QUJ" both yield "AB" and differ only in these leftover bits, so just the form with
  // zero bits is accepted and each byte string has one spelling.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return SecretString(std::move(out));
}

// A JSON object without duplicate members (a token whose claims could be
// read two ways is not the service's).
std::optional<Json> decode_json_object_part(std::string_view part) {
  auto text = base64url_decode_canonical(part);
  if (!text) return std::nullopt;
  // Repeated names have to survive the parse, otherwise the check below would have nothing to
  // find.
  auto parsed = json_parse_keeping_duplicates(text->view());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  std::unordered_set<std::string> keys;
  for (const auto& [key, value] : parsed->items()) {
    if (!keys.insert(key).second) return std::nullopt;
  }
  return parsed;
}

// Gives nullopt for a missing member, a non-integer such as 1.0 or "1", and a value above the
// signed range, so the caller needs one test for all of them.
std::optional<std::int64_t> signed_64(const Json* v) {
  if (v == nullptr) return std::nullopt;
  // This test comes first because is_number_integer is also true for unsigned values, and reading
  // a large one as signed would change it.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

// The pointer refers into `object` and is valid only while that object lives unchanged.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The service's own session token: a JSON Web Token with these header and
// claims. Its signature is only length-checked and no time is compared with
// the clock; the service checks both.
bool has_session_token_shape(std::string_view credential) {
  std::array<std::string_view, 3> parts;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = credential.find('.', start);
    std::string_view part = credential.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Checked before the write, so a fourth part ends the search instead of running past the
    // array.
    if (count == parts.size()) return false;
    parts[count++] = part;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (count != 3) return false;
  for (auto part : parts) {
    if (part.empty() || part.size() > kMaxTokenPartBytes) return false;
  }
  auto header = decode_json_object_part(parts[0]);
  auto claims = decode_json_object_part(parts[1]);
  if (!header || !claims) return false;

  const Json* alg = member(*header, "alg");
  if (alg == nullptr || !alg->is_string()) return false;
  // This also turns away "none", the algorithm name for unsigned tokens.
  if (*alg != "RS256" && *alg != "HS256") return false;
  const Json* typ = member(*header, "typ");
  // The type is optional, and only a string is compared: a missing or numeric "typ" passes, while
  // "at+jwt" does not.
  if (typ != nullptr && typ->is_string() && *typ != "JWT") return false;

  const Json* sub = member(*claims, "sub");
  if (sub == nullptr || !sub->is_string()) return false;
  const auto& subject = sub->get_ref<const std::string&>();
  if (subject.size() > kMaxSubjectBytes || trim_unicode_white_space(subject).empty()) return false;
  const Json* ver = member(*claims, "ver");
  // The unsigned test refuses -1, 1.0 and "1" alike; zero is then excluded separately.
  if (ver == nullptr || !ver->is_number_unsigned() || ver->get<std::uint64_t>() == 0) return false;
  auto iat = signed_64(member(*claims, "iat"));
  auto exp = signed_64(member(*claims, "exp"));
  if (!iat || !exp) return false;
  // Widened because the difference of two 64-bit values can overflow: the largest exp with an iat
  // of -1 gives 2^63. With an iat of 1000, exp may run from 1001 to 31623400.
  __int128 lifetime = static_cast<__int128>(*exp) - static_cast<__int128>(*iat);
  if (lifetime < 1 || lifetime > kMaxLifetimeSeconds) return false;
  // The mere presence of either claim disqualifies the token, even with a null value.
  return member(*claims, "kind") == nullptr && member(*claims, "email") == nullptr;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view text_of(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.bytes().data()), b.size()};
}

// A vault without a backend (never so after set-up) behaves as if no Secret
// Service were reachable.
CredentialBackend* backend_or_null(BearerVault& vault) { return vault.backend.get(); }
// The code names the operation that failed, while the status is the same for all of them.
ApiError no_backend(std::string_view code) {
  return keychain_error(code, os_code(KeychainStatus::kNotAvailable));
}

}  // namespace

// Cheap checks run first. Text the secret pattern does not recognise is accepted as opaque; the
// token check is needed only on a match, because a session token itself looks like a JSON Web
// Token to the pattern.
Status validate_bearer(std::string_view credential) {
  if (credential.size() < kMinBearerBytes || credential.size() > kMaxBearerBytes) {
    return new_api_error("invalid_zarim_bearer",
                         "The zarim bearer must be between 16 and 2560 UTF-8 bytes.");
  }
  // utf8_next moves `pos` forward itself, hence no increment here.
  for (std::size_t pos = 0; pos < credential.size();) {
    char32_t c = utf8_next(credential, pos);
    if (is_unicode_white_space(c) || is_c0_or_c1_control(c)) return invalid_characters();
  }
  if (!contains_secret(credential)) return ok_status();
  if (!has_session_token_shape(credential)) return provider_credential_forbidden();
  return ok_status();
}

Result<std::optional<SecretString>> hydrate_bearer(BearerVault& vault) {
  bool expected = false;
  // The flag is claimed before the read, so only one of several concurrent callers gets through.
  // Claiming it afterwards would let two callers read the credential. A caller arriving during a
  // read is refused even if that read then fails.
  if (!vault.hydrated.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    return new_api_error("vault_already_hydrated",
                         "The zarim bearer has already been hydrated in this application process.");
  }
  CredentialBackend* backend = backend_or_null(vault);
  Result<std::optional<SecretBytes>> read =
      backend != nullptr ? backend->read()
                         : Result<std::optional<SecretBytes>>(no_backend("credential_vault_read_failed"));
  if (!read.ok()) {
    // Nothing was handed out: a later call may try again.
    vault.hydrated.store(false, std::memory_order_release);
    return std::move(read).error();
  }
  std::optional<SecretBytes> stored = std::move(read).value();
  if (!stored) return std::optional<SecretString>();
  // Must precede validate_bearer, which requires valid UTF-8. From here on an error leaves the
  // flag set, since reading the same bytes again would not help.
  if (!is_valid_utf8(text_of(*stored))) {
    return new_api_error("vault_credential_invalid", "The stored zarim credential is not valid UTF-8.");
  }
  ZARIM_TRY(validate_bearer(text_of(*stored)));
  return std::optional<SecretString>(SecretString(std::string(text_of(*stored))));
}

Status store_and_verify_bearer(BearerVault& vault, SecretString credential) {
  ZARIM_TRY(validate_bearer(credential.view()));
  CredentialBackend* backend = backend_or_null(vault);
  if (backend == nullptr) return no_backend("credential_vault_store_failed");
  ZARIM_TRY(backend->store(bytes_of(credential.view())));
  ZARIM_ASSIGN_OR_RETURN(std::optional<SecretBytes> read_back, backend->read());
  if (!read_back) {
    return new_api_error("credential_vault_verification_failed",
                         "The system credential vault did not return the stored zarim bearer.");
  }
  if (!constant_time_equal(text_of(*read_back), credential.view())) {
    return new_api_error("credential_vault_verification_failed",
                         "The system credential vault returned different zarim bearer bytes.");
  }
  // Set only after the comparison succeeds; hydrate_bearer then refuses for the rest of the
  // process. The errors above leave the flag as it was.
  vault.hydrated.store(true, std::memory_order_release);
  return ok_status();
}

Result<bool> delete_stored_bearer(BearerVault& vault) {
  CredentialBackend* backend = backend_or_null(vault);
  if (backend == nullptr) return no_backend("credential_vault_delete_failed");
  ZARIM_ASSIGN_OR_RETURN(bool existed, backend->remove());
  // Set whether or not an item existed, but not when the removal failed, because the macro has
  // returned by then.
  vault.hydrated.store(true, std::memory_order_release);
  return existed;
}

}  // namespace zarim
