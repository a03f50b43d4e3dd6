/*
 * Holds time-limited grants that let one mission run listed kinds of operation, and checks each
 * operation against them. A request member is decoded into a grant id and mission id, the lookup
 * copies the matching record out of the table, and the authorisation step returns a guard that
 * keeps the grant's execution lock held. Copies share the active flag and that lock, so revoking
 * the table's record also reaches a copy already handed out. Revocation first removes records and
 * clears their flags under the table lock, then, without it, waits for the running operation and
 * flags the processes started under the grant.
 */
#include "desktop/src/receipts/mission_grant.h"

#include <algorithm>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {

namespace {

// Indexed by the enumerator's numeric value in both directions, so the order must match
// MissionOperationClass. For example, "runCommand" sits at index 5, the value of kRunCommand.
constexpr std::array<std::string_view, 7> kClassNames = {
    "writeFile", "createDirectory", "deleteFile", "deleteEmptyDirectory",
    "movePath",  "runCommand",      "shellCommand"};

constexpr std::string_view kModeVariants = "expected one of `review`, `ask`, `trusted`, `full`";
// Goes into the error text for an unknown name. It is written out separately from kClassNames, so
// a new class must be added to both.
constexpr std::string_view kClassVariants =
    "expected one of `writeFile`, `createDirectory`, `deleteFile`, `deleteEmptyDirectory`, `movePath`, "
    "`runCommand`, `shellCommand`";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

bool mission_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == ':' ||
         c == '_' || c == '-';
}

// A unit variant: its name as a string, or {"<name>": null}. `parse` maps a
// name to the variant.
template <class T, class Parse>
std::optional<T> deserialize_unit_variant(const Json& value, std::string_view enum_name,
                                          std::string_view variants, Parse parse, std::string& reason) {
  // Points into `value` instead of copying, so it is only good while `value` lives.
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = value.get_ptr<const std::string*>();
  } else if (value.is_object()) {
    const auto& members = *value.get_ptr<const Json::object_t*>();
    // An empty object fails here too, reporting a map with 0 elements.
    if (members.size() != 1) {
      reason = "invalid value: map with " + std::to_string(members.size()) +
               " elements, expected map with a single key";
      return std::nullopt;
    }
    name = &members.begin()->first;
    // The payload is judged only when the name is known. {"runCommand": 1} reports an invalid
    // type, while {"other": 1} falls through to the unknown-variant message below.
    if (auto known = parse(*name); known && !members.begin()->second.is_null()) {
      reason = "invalid type: " + describe_unexpected(members.begin()->second) + ", expected unit variant " +
               std::string(enum_name) + "::" + *name;
      return std::nullopt;
    }
  } else {
    reason = "invalid type: " + describe_unexpected(value) + ", expected enum " + std::string(enum_name);
    return std::nullopt;
  }
  if (auto known = parse(*name)) return known;
  reason = "unknown variant `" + *name + "`, " + std::string(variants);
  return std::nullopt;
}

// std::unique drops only neighbouring duplicates, so the sort must come first. A list with values
// 5, 0, 5 becomes 0, 5, 5 and then 0, 5.
void sort_unique(std::vector<MissionOperationClass>& classes) {
  std::sort(classes.begin(), classes.end());
  classes.erase(std::unique(classes.begin(), classes.end()), classes.end());
}

}  // namespace

std::string_view mission_operation_class_name(MissionOperationClass operation_class) {
  const auto index = static_cast<std::size_t>(operation_class);
  return index < kClassNames.size() ? kClassNames[index] : std::string_view("writeFile");
}

std::optional<MissionOperationClass> parse_mission_operation_class(std::string_view name) {
  for (std::size_t i = 0; i < kClassNames.size(); ++i) {
    if (kClassNames[i] == name) return static_cast<MissionOperationClass>(i);
  }
  return std::nullopt;
}

MissionGrant new_mission_grant(std::string workspace_id, std::string mission_id, UtcInstant deadline,
                               std::vector<MissionOperationClass> classes, std::vector<std::string> presets) {
  MissionGrant grant;
  grant.grant_id = uuid_v4();
  grant.workspace_id = std::move(workspace_id);
  grant.mission_id = std::move(mission_id);
  // The text carries milliseconds only, while the expiry check compares the full `deadline` stored
  // below.
  grant.deadline_text = rfc3339_millis(deadline);
  sort_unique(classes);
  // Both sets are filled before the vectors are moved into the grant; after the moves the lists
  // could no longer be relied on. The active flag and execution lock come from the member
  // initialisers, so every new grant gets its own pair.
  grant.class_set = std::make_shared<const std::set<MissionOperationClass>>(classes.begin(), classes.end());
  grant.preset_set = std::make_shared<const std::set<std::string, std::less<>>>(presets.begin(), presets.end());
  grant.classes = std::move(classes);
  grant.presets = std::move(presets);
  grant.deadline = deadline;
  return grant;
}

// Blocks until the mutex is free. It locks through the member because the parameter has already
// been moved from, which works only while lock_ is declared before held_. The pointer must not be
// null.
MissionExecutionGuard::MissionExecutionGuard(std::shared_ptr<std::timed_mutex> lock)
    : lock_(std::move(lock)), held_(*lock_) {}

// Gives up the current hold before taking the other one. A memberwise move would replace lock_
// first and could destroy a mutex that held_ still has locked.
MissionExecutionGuard& MissionExecutionGuard::operator=(MissionExecutionGuard&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::move(other.held_);
    lock_ = std::move(other.lock_);
  }
  return *this;
}

// Unlocks before dropping the shared pointer, since that may be the last reference to the mutex. A
// second call, or a call on an empty guard, does nothing.
void MissionExecutionGuard::release() {
  if (held_.owns_lock()) held_.unlock();
  held_ = {};
  lock_.reset();
}

Status validate_mission_grant_id(std::string_view grant_id) {
  bool ok = grant_id.size() == 36;
  for (std::size_t i = 0; ok && i < grant_id.size(); ++i) {
    // The hyphen positions follow from the groups 8-4-4-4-12: 8, then 8+1+4 = 13, then 18 and 23.
    // The loop stops at the first mismatch, and the version and variant digits are not examined.
    ok = (i == 8 || i == 13 || i == 18 || i == 23) ? grant_id[i] == '-' : is_lower_hex(grant_id[i]);
  }
  if (ok) return {};
  return new_api_error("invalid_mission_grant_id", "grantId must be a canonical native-generated UUID.");
}

Status validate_mission_id(std::string_view mission_id) {
  if (mission_id.size() >= 8 && mission_id.size() <= 160 &&
      std::all_of(mission_id.begin(), mission_id.end(), mission_id_char)) {
    return {};
  }
  return new_api_error("invalid_mission_id",
                       "missionId must contain 8-160 ASCII letters, digits, '.', ':', '_' or '-'.");
}

Result<MissionGrant> find_mission_grant(const AppState& state, const WorkspaceSession& session,
                                        const MissionGrantAuthorization& authorization) {
  ZARIM_TRY(validate_mission_grant_id(authorization.grant_id));
  ZARIM_TRY(validate_mission_id(authorization.mission_id));
  // A session without a flag counts as closed.
  if (!session.active || !session.active->load(std::memory_order_acquire)) {
    return new_api_error("workspace_not_open", "The workspace is no longer active in this application session.");
  }
  MissionGrant copy;
  {
    // The lock covers just the lookup and the copy. A revocation right after this block still
    // shows, because the copy shares its active flag with the removed record.
    std::lock_guard lock(state.mission_grants->mutex);
    auto it = state.mission_grants->entries.find(authorization.grant_id);
    if (it == state.mission_grants->entries.end() || !it->second) {
      return new_api_error("mission_grant_not_found", "The native mission grant is unavailable in this app session.");
    }
    copy = *it->second;
  }
  if (copy.workspace_id != session.info.id) {
    return new_api_error("mission_grant_workspace_mismatch",
                         "The native mission grant belongs to a different workspace generation.");
  }
  if (copy.mission_id != authorization.mission_id) {
    return new_api_error("mission_grant_mission_mismatch", "The native mission grant belongs to a different mission.");
  }
  return copy;
}

Result<MissionExecutionGuard> authorize_mission_operation(const MissionGrant& grant, PermissionMode mode,
                                                          MissionOperationClass operation_class,
                                                          std::optional<std::string_view> preset_id,
                                                          const MissionClock& now) {
  // Relies on the enumerators of PermissionMode being ordered with the weaker modes below
  // kTrusted. Testing before the lock means a refused request never waits behind a running
  // operation.
  if (mode < PermissionMode::kTrusted) {
    return new_api_error("mission_grant_requires_trusted_mode",
                         "A native mission grant can only authorize Trusted-mode mission work. Ask mode keeps "
                         "exact-action native confirmation and Review mode remains read-only.");
  }
  // Every failure below returns with the guard destroyed, so the lock is free.
  MissionExecutionGuard guard(grant.execution_lock);
  // Must be read with the lock held. Revocation clears the flag and then waits for this lock, so
  // an operation either sees the cleared flag here or is one that the revocation waits for, up to
  // its bound if it has one.
  if (!grant.active->load(std::memory_order_acquire)) {
    return new_api_error("mission_grant_revoked", "The native mission grant has been revoked.");
  }
  // Time spent waiting for the lock counts: with a deadline of 12:00:00, a request that gets the
  // lock at 12:00:01 is refused even if it arrived earlier.
  const UtcInstant current = now ? now() : utc_now();
  if (current >= grant.deadline) {
    // The flag is shared, so later attempts through any copy report the grant as revoked rather
    // than expired. The record itself stays in the table.
    grant.active->store(false, std::memory_order_release);
    return new_api_error("mission_grant_expired", "The native mission grant deadline has passed.");
  }
  if (!grant.class_set->contains(operation_class)) {
    return api_error_with_details(
        "mission_operation_not_granted", "The requested operation class is outside the native mission grant.",
        Json{{"operationClass", std::string(mission_operation_class_name(operation_class))}});
  }
  if (operation_class == MissionOperationClass::kRunCommand) {
    // The set's transparent comparator allows the lookup by string_view without building a string.
    // Returning moves the held lock to the caller.
    if (preset_id && grant.preset_set->contains(*preset_id)) return guard;
    return api_error_with_details("mission_command_preset_not_granted",
                                  "The requested command preset is outside the native mission grant.",
                                  Json{{"presetId", preset_id ? Json(std::string(*preset_id)) : Json(nullptr)}});
  }
  // Refused even when the preset is one of those granted, for instance with kShellCommand.
  if (preset_id) {
    return new_api_error("mission_grant_contract_invalid",
                         "A command preset may only be checked for the runCommand operation class.");
  }
  return guard;
}

std::uint64_t stop_mission_grant_processes(ProcessRegistrationTable& processes,
                                           std::string_view grant_id) {
  std::lock_guard lock(processes.mutex);
  std::uint64_t stopped = 0;
  for (auto& [id, registration] : processes.entries) {
    if (!registration || registration->mission_grant_id != grant_id) continue;
    // exchange yields the previous value, so a registration counts only on its change from false
    // to true. With three matches, one already flagged, the result is 2. Nothing here waits for a
    // process to end.
    if (!registration->stop_requested->exchange(true)) ++stopped;
  }
  return stopped;
}

void wait_for_mutex_release(std::timed_mutex& mutex, std::optional<std::chrono::steady_clock::duration> bound) {
  if (!bound) {
    std::lock_guard lock(mutex);
    return;
  }
  // On a timeout the mutex was not acquired and must not be unlocked. The caller is not told which
  // of the two outcomes occurred.
  if (mutex.try_lock_for(*bound)) mutex.unlock();
}

std::shared_ptr<MissionGrant> next_removed_grant(
    GrantIdCursor& cursor, KeyedStringMap<std::shared_ptr<MissionGrant>>& grants) {
  while (cursor.next_ < cursor.ids_.size()) {
    // The cursor moves on before the result is examined, so each id is tried once whether or not
    // it is found.
    auto it = grants.find(cursor.ids_[cursor.next_++]);
    if (it == grants.end()) continue;
    // Ownership is taken out before erase destroys the entry. An entry holding a null pointer is
    // erased but not returned, so nullptr can only mean that the ids have run out.
    std::shared_ptr<MissionGrant> removed = std::move(it->second);
    grants.erase(it);
    if (removed) return removed;
  }
  return nullptr;
}

std::vector<std::shared_ptr<MissionGrant>> remove_mission_grants_locked(
    KeyedStringMap<std::shared_ptr<MissionGrant>>& grants, const std::function<bool(const MissionGrant&)>& ends) {
  // Ids are gathered first because erasing during the range loop would invalidate its iterator. It
  // also means `ends` judges every record before any is removed.
  std::vector<std::string> ids;
  for (const auto& [id, grant] : grants) {
    if (grant && ends(*grant)) ids.push_back(id);
  }
  GrantIdCursor cursor(std::move(ids));
  std::vector<std::shared_ptr<MissionGrant>> removed;
  while (auto grant = next_removed_grant(cursor, grants)) {
    // Pairs with the acquire load in authorize_mission_operation, and reaches copies that
    // find_mission_grant has already returned.
    grant->active->store(false, std::memory_order_release);
    removed.push_back(std::move(grant));
  }
  return removed;
}

// The bound applies to each grant separately, so three busy grants with a bound of 2 seconds can
// take about 6 seconds.
std::uint64_t finish_mission_grant_revocation(ProcessRegistrationTable& processes,
                                              std::vector<std::shared_ptr<MissionGrant>> removed,
                                              std::optional<std::chrono::steady_clock::duration> bound) {
  std::uint64_t stopped = 0;
  for (auto& grant : removed) {
    // An operation the grant is authorising right now finishes first.
    wait_for_mutex_release(*grant->execution_lock, bound);
    // Comes after the wait so that a process registered by the operation still running is flagged
    // as well; flagging first could miss it.
    stopped += stop_mission_grant_processes(processes, grant->grant_id);
    grant.reset();
  }
  return stopped;
}

std::vector<std::shared_ptr<MissionGrant>> remove_mission_grants(MissionGrantRegistry& grants,
                                                                 const std::function<bool(const MissionGrant&)>& ends) {
  std::lock_guard lock(grants.mutex);
  return remove_mission_grants_locked(grants.entries, ends);
}

// The table lock is already free when the second half starts. No bound is passed, so a caller
// still holding a guard of a selected grant would wait on itself.
std::uint64_t revoke_mission_grants(ProcessRegistrationTable& processes, MissionGrantRegistry& grants,
                                    const std::function<bool(const MissionGrant&)>& ends) {
  return finish_mission_grant_revocation(processes, remove_mission_grants(grants, ends));
}

Json mission_operation_classes_json(const std::vector<MissionOperationClass>& classes) {
  // Starting from an explicit array makes an empty list come out as [] rather than null.
  Json out = Json::array();
  for (auto c : classes) out.push_back(std::string(mission_operation_class_name(c)));
  return out;
}

Json mission_command_presets_json(const std::vector<std::string>& presets) {
  Json out = Json::array();
  for (const auto& p : presets) out.push_back(p);
  return out;
}

// The active flag is not written, so the output does not show whether the grant has been revoked.
Json write_mission_grant(const MissionGrant& grant) {
  Json out = Json::object();
  out["grantId"] = grant.grant_id;
  out["workspaceId"] = grant.workspace_id;
  out["missionId"] = grant.mission_id;
  out["deadlineAt"] = grant.deadline_text;
  out["allowedOperationClasses"] = mission_operation_classes_json(grant.classes);
  out["allowedCommandPresetIds"] = mission_command_presets_json(grant.presets);
  return out;
}

void write_permission_mode_field(Json& reply, PermissionMode mode) {
  reply["permissionMode"] = std::string(permission_mode_name(mode));
}

std::optional<PermissionMode> deserialize_permission_mode(const Json& value, std::string& reason) {
  return deserialize_unit_variant<PermissionMode>(value, "PermissionMode", kModeVariants, parse_permission_mode,
                                                  reason);
}

std::optional<MissionOperationClass> deserialize_mission_operation_class(const Json& value,
                                                                         std::string& reason) {
  return deserialize_unit_variant<MissionOperationClass>(value, "MissionOperationClass", kClassVariants,
                                                         parse_mission_operation_class, reason);
}

std::optional<MissionGrantAuthorization> deserialize_mission_grant_authorization(const Json& value,
                                                                                 std::string& reason) {
  // An empty reason is what tells a JSON null from a failure, as both return nullopt; text left
  // from an earlier call would blur the two.
  reason.clear();
  if (value.is_null()) return std::nullopt;
  RecordDecoder d(value, "MissionGrantAuthorization", {"grantId", "missionId"});
  MissionGrantAuthorization out;
  out.grant_id = d.required_string("grantId");
  out.mission_id = d.required_string("missionId");
  if (auto failure = d.finish()) {
    reason = *failure;
    return std::nullopt;
  }
  return out;
}

PermissionMode decode_permission_mode_member(RecordDecoder& decoder, std::string_view field,
                                             PermissionMode absent) {
  const Json* value = decoder.get(field);
  if (value == nullptr) return absent;
  std::string reason;
  if (auto mode = deserialize_permission_mode(*value, reason)) return *mode;
  // The value returned after a failure is only a filler; the failure recorded on the decoder is
  // what counts.
  decoder.fail(std::move(reason));
  return absent;
}

std::optional<MissionGrantAuthorization> decode_mission_grant_member(RecordDecoder& decoder,
                                                                     std::string_view field) {
  const Json* value = decoder.get(field);
  if (value == nullptr) return std::nullopt;
  std::string reason;
  auto authorization = deserialize_mission_grant_authorization(*value, reason);
  // Tests the reason and not the optional, because a null member also gives nullopt and is not an
  // error.
  if (!reason.empty()) decoder.fail(std::move(reason));
  return authorization;
}

}  // namespace zarim
