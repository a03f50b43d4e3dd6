#pragma once
// Mission grants: a time-bounded native authority that the user approved once
// for one agent mission in one workspace opening. Until its deadline, a
// Trusted- or Full-mode request that presents the grant may perform the listed
// kinds of operation (and, for preset command runs, only the listed presets)
// without another native dialog. Grants live only in memory.
//
// Calling order for an operation that carries a grant:
//   1. decode the request with decode_permission_mode_member and
//      decode_mission_grant_member (or the two deserialize_ functions);
//   2. look the workspace up (require_open_workspace) and validate the request;
//   3. find_mission_grant(state, session, authorization);
//   4. authorize_mission_operation(grant, mode, class, preset) - only preset
//      command runs pass a preset id;
//   5. keep the returned guard while acting on the grant's authority, then
//      release it;
//   6. an error of step 3 or 4 ends the operation before execution; no native
//      dialog is shown instead.
//
// Lock order: the open-workspace registry, then the grant table. The table
// lock is never held while waiting for an execution lock or stopping
// processes.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/src/lib/result.h"
#include "desktop/src/lib/time.h"
#include "desktop/src/state/app_state.h"
#include "desktop/src/state/permission_mode.h"

namespace zarim {

class RecordDecoder;
struct WorkspaceSession;

// The value order is the canonical order of class lists.
enum class MissionOperationClass : std::uint8_t {
  kWriteFile = 0,             // write, full-file change, artifact import
  kCreateDirectory = 1,
  kDeleteFile = 2,
  kDeleteEmptyDirectory = 3,
  kMovePath = 4,
  kRunCommand = 5,            // preset command runs, always with a preset id
  kShellCommand = 6,
};

inline constexpr std::array<MissionOperationClass, 7> kMissionOperationClasses = {
    MissionOperationClass::kWriteFile,  MissionOperationClass::kCreateDirectory,
    MissionOperationClass::kDeleteFile, MissionOperationClass::kDeleteEmptyDirectory,
    MissionOperationClass::kMovePath,   MissionOperationClass::kRunCommand,
    MissionOperationClass::kShellCommand};

// "writeFile", "createDirectory", "deleteFile", "deleteEmptyDirectory",
// "movePath", "runCommand", "shellCommand".
std::string_view mission_operation_class_name(MissionOperationClass operation_class);
std::optional<MissionOperationClass> parse_mission_operation_class(std::string_view name);

// The request member "missionGrant": which grant a request claims.
struct MissionGrantAuthorization {
  std::string grant_id;
  std::string mission_id;

  bool operator==(const MissionGrantAuthorization&) const = default;
};

// One live grant. Copies share the class set, the preset set, the active flag
// and the execution lock; everything else is a plain copy. A record is never
// changed in place except for its active flag.
struct MissionGrant {
  std::string grant_id;      // canonical lowercase UUID; the key in the table
  std::string workspace_id;  // the workspace opening the grant is bound to
  std::string mission_id;
  std::string deadline_text;  // RFC 3339 UTC, three fraction digits, "Z"
  std::vector<MissionOperationClass> classes;  // each once, in class order
  std::vector<std::string> presets;            // in preset-table order
  std::shared_ptr<const std::set<MissionOperationClass>> class_set =
      std::make_shared<const std::set<MissionOperationClass>>();
  std::shared_ptr<const std::set<std::string, std::less<>>> preset_set =
      std::make_shared<const std::set<std::string, std::less<>>>();
  // Set at creation; cleared (release) by revocation and by an authorisation
  // that finds the deadline passed; never set again.
  std::shared_ptr<std::atomic<bool>> active = std::make_shared<std::atomic<bool>>(true);
  // Held by the operation that the grant currently authorises.
  std::shared_ptr<std::timed_mutex> execution_lock = std::make_shared<std::timed_mutex>();
  UtcInstant deadline;
};

// A new live grant with a fresh random UUID v4: the class list sorted and
// deduplicated, the sets built from the lists, the deadline text cut to
// milliseconds. The preset list is kept in the order given.
MissionGrant new_mission_grant(std::string workspace_id, std::string mission_id, UtcInstant deadline,
                               std::vector<MissionOperationClass> classes, std::vector<std::string> presets);

// The held execution lock of a grant. Releasing it (release() or destruction)
// lets the next operation under the grant, or a waiting revocation, go on.
class MissionExecutionGuard {
 public:
  MissionExecutionGuard() = default;
  explicit MissionExecutionGuard(std::shared_ptr<std::timed_mutex> lock);
  MissionExecutionGuard(MissionExecutionGuard&&) noexcept = default;
  MissionExecutionGuard& operator=(MissionExecutionGuard&& other) noexcept;
  MissionExecutionGuard(const MissionExecutionGuard&) = delete;
  MissionExecutionGuard& operator=(const MissionExecutionGuard&) = delete;
  ~MissionExecutionGuard() { release(); }

  bool held() const { return held_.owns_lock(); }
  void release();

 private:
  std::shared_ptr<std::timed_mutex> lock_;  // declared first: outlives the hold
  std::unique_lock<std::timed_mutex> held_;
};

using MissionClock = std::function<UtcInstant()>;

// "invalid_mission_grant_id" unless the text is a UUID in canonical form
// (36 characters, lowercase hexadecimal, hyphenated 8-4-4-4-12).
Status validate_mission_grant_id(std::string_view grant_id);
// "invalid_mission_id" unless 8 to 160 bytes of ASCII letters, digits, '.',
// ':', '_' or '-'.
Status validate_mission_id(std::string_view mission_id);

// Looks a request's grant up, first failure deciding: invalid_mission_grant_id,
// invalid_mission_id, workspace_not_open (the session's flag is clear),
// mission_grant_not_found, mission_grant_workspace_mismatch,
// mission_grant_mission_mismatch. Neither the grant's flag nor its deadline is
// checked here. Takes the table lock briefly.
Result<MissionGrant> find_mission_grant(const AppState& state, const WorkspaceSession& session,
                                        const MissionGrantAuthorization& authorization);

// Checks that the grant covers one operation and returns its held execution
// lock: mission_grant_requires_trusted_mode (review/ask; the lock is not
// taken), then under the lock mission_grant_revoked, mission_grant_expired (at
// or after the deadline; clears the active flag), mission_operation_not_granted
// {"operationClass"}, mission_command_preset_not_granted {"presetId": id|null}
// (runCommand without a granted preset), mission_grant_contract_invalid (a
// preset for another class). A failure leaves the lock free. Blocks while
// another operation holds the grant. `now` defaults to the system clock and is
// read after the lock is taken.
Result<MissionExecutionGuard> authorize_mission_operation(const MissionGrant& grant, PermissionMode mode,
                                                          MissionOperationClass operation_class,
                                                          std::optional<std::string_view> preset_id,
                                                          const MissionClock& now = {});

// Under the table's lock, sets the stop flag of every registration started
// under `grant_id` by an atomic swap; returns how many were not yet set.
// Never fails.
std::uint64_t stop_mission_grant_processes(ProcessRegistrationTable& processes,
                                           std::string_view grant_id);

// Takes the mutex and lets it go at once: the caller goes on only after every
// earlier holder has released it, or after `bound` when one is given.
void wait_for_mutex_release(std::timed_mutex& mutex,
                            std::optional<std::chrono::steady_clock::duration> bound = std::nullopt);

// A cursor over grant ids for next_removed_grant.
class GrantIdCursor {
 public:
  explicit GrantIdCursor(std::vector<std::string> ids) : ids_(std::move(ids)) {}

 private:
  friend std::shared_ptr<MissionGrant> next_removed_grant(
      GrantIdCursor& cursor, KeyedStringMap<std::shared_ptr<MissionGrant>>& grants);
  std::vector<std::string> ids_;
  std::size_t next_ = 0;
};

// Removes the next id of the cursor that is still in `grants` (whose lock the
// caller holds) and yields the removed record; ids already gone are skipped.
// nullptr at the end.
std::shared_ptr<MissionGrant> next_removed_grant(
    GrantIdCursor& cursor, KeyedStringMap<std::shared_ptr<MissionGrant>>& grants);

// The revocation pattern, in two halves so that a caller holding the table
// lock for other work (grant creation) can run the first half inside it.
//
// First half, under the table lock the caller holds: removes every record that
// `ends` selects and clears its active flag (release).
std::vector<std::shared_ptr<MissionGrant>> remove_mission_grants_locked(
    KeyedStringMap<std::shared_ptr<MissionGrant>>& grants, const std::function<bool(const MissionGrant&)>& ends);
// Second half, with no table lock held: for each removed record in turn,
// waits until the operation it currently authorises releases its guard, then
// flags the processes started under it. Returns the processes newly flagged.
// Given a bound, an operation that holds its guard longer is waited for no
// more (a write waiting in the kernel on a mount that never answers, say):
// its grant stops authorising at once all the same.
std::uint64_t finish_mission_grant_revocation(ProcessRegistrationTable& processes,
                                              std::vector<std::shared_ptr<MissionGrant>> removed,
                                              std::optional<std::chrono::steady_clock::duration> bound = std::nullopt);
// Both halves: takes the table lock for the first.
std::uint64_t revoke_mission_grants(ProcessRegistrationTable& processes, MissionGrantRegistry& grants,
                                    const std::function<bool(const MissionGrant&)>& ends);
// The first half alone, taking the table lock.
std::vector<std::shared_ptr<MissionGrant>> remove_mission_grants(MissionGrantRegistry& grants,
                                                                 const std::function<bool(const MissionGrant&)>& ends);

// JSON arrays of wire names / preset ids, in list order.
Json mission_operation_classes_json(const std::vector<MissionOperationClass>& classes);
Json mission_command_presets_json(const std::vector<std::string>& presets);

// {"grantId","workspaceId","missionId","deadlineAt","allowedOperationClasses",
//  "allowedCommandPresetIds"}, in this order.
Json write_mission_grant(const MissionGrant& grant);

// Appends "permissionMode": <wire name> to a reply object being written.
void write_permission_mode_field(Json& reply, PermissionMode mode);

// Request decoding. Failures are decoding reasons (the dispatcher rejects the
// call as undecodable), never ApiErrors.
//
// A wire name as a string, or an object with exactly one member named by a
// wire name whose value is null ({"trusted": null}).
std::optional<PermissionMode> deserialize_permission_mode(const Json& value, std::string& reason);
std::optional<MissionOperationClass> deserialize_mission_operation_class(const Json& value,
                                                                         std::string& reason);
// {"grantId": text, "missionId": text} (no other or repeated members) or
// [grantId, missionId]. JSON null: no grant (nullopt with `reason` empty).
// The texts are not checked here.
std::optional<MissionGrantAuthorization> deserialize_mission_grant_authorization(const Json& value,
                                                                                 std::string& reason);

// The same as members of a record being decoded; a failure is recorded on
// the decoder. An absent "permissionMode" gives `absent`; an absent or null
// "missionGrant" gives nullopt.
PermissionMode decode_permission_mode_member(RecordDecoder& decoder, std::string_view field = "permissionMode",
                                             PermissionMode absent = PermissionMode::kAsk);
std::optional<MissionGrantAuthorization> decode_mission_grant_member(RecordDecoder& decoder,
                                                                     std::string_view field = "missionGrant");

}  // namespace zarim
