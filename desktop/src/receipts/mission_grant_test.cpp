// Grant ids and mission ids, the lookup and authorisation checks in their
// order, the execution lock between operations and revocations, and the
// request decoders.

#include "desktop/src/receipts/mission_grant.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "desktop/src/api/request_decoder.h"
#include "desktop/src/lib/crypto.h"
#include "desktop/src/process/process_registration.h"
#include "desktop/src/state/workspace_registry.h"

namespace zarim {
namespace {

using namespace std::chrono_literals;
using C = MissionOperationClass;

// The half-second fraction leaves room to step a nanosecond either side of the deadline without
// changing the second.
constexpr UtcInstant kDeadline{1'800'000'000, 500'000'000};

// Goes back by ns, borrowing one second when the fraction is too small: 500,000,000 less 1 stays
// in the same second at 499,999,999, while {10, 3} less 5 becomes {9, 999,999,998}. Only one
// second is ever borrowed, so ns must not exceed 1,000,000,000.
UtcInstant before(UtcInstant t, std::uint32_t ns) {
  if (t.nanosecond >= ns) return {t.seconds, t.nanosecond - ns};
  return {t.seconds - 1, t.nanosecond + 1'000'000'000 - ns};
}

// A clock frozen at t. The instant is captured by value, so the clock can outlive the argument it
// was made from.
MissionClock at(UtcInstant t) {
  return [t] { return t; };
}

// GoogleTest builds a new fixture for each test, so every one starts with empty grant and process
// tables and an active session of its own.
class MissionGrantTest : public ::testing::Test {
 protected:
  MissionGrantTest() : state_(make_empty_app_state()) {
    // This id doubles as the default workspace of the grants made by add(), which is what lets
    // find_mission_grant match them to the session.
    session_.info.id = uuid_v4();
    session_.active = std::make_shared<std::atomic<bool>>(true);
    session_.root_lock = std::make_shared<RootLock>();
  }

  // Puts a grant straight into the table and returns a copy of it. The copy and the table's record
  // point to the same active flag and execution lock, so a test sees through its copy what a
  // revocation does to the record.
  MissionGrant add(std::vector<C> classes, std::vector<std::string> presets = {},
                   std::string mission = "mission-0001", std::optional<std::string> workspace = std::nullopt) {
    auto grant = new_mission_grant(workspace.value_or(session_.info.id), std::move(mission), kDeadline,
                                   std::move(classes), std::move(presets));
    std::lock_guard lock(state_.mission_grants->mutex);
    state_.mission_grants->entries[grant.grant_id] = std::make_shared<MissionGrant>(grant);
    return grant;
  }

  // Registers a process under the session's workspace whatever its grant, so processes differ only
  // by grant id. The returned pointer is the table's own entry, through which a test reads
  // stop_requested.
  std::shared_ptr<ProcessRegistrationEntry> add_process(const std::string& key, std::string grant_id) {
    auto p = std::make_shared<ProcessRegistrationEntry>();
    p->workspace_id = session_.info.id;
    p->mission_grant_id = std::move(grant_id);
    std::lock_guard lock(state_.processes->mutex);
    state_.processes->entries[key] = p;
    return p;
  }

  std::size_t table_size() const {
    std::lock_guard lock(state_.mission_grants->mutex);
    return state_.mission_grants->entries.size();
  }

  AppState state_;
  WorkspaceSession session_;
};

// Reduces any result to one comparable string, reading error() only after a failure.
template <class T>
std::string code_of(const Result<T>& r) {
  return r.ok() ? "ok" : r.error().code;
}

// Each rejected text departs from the accepted one in a single respect. The one with the misplaced
// hyphen still has 36 characters and four hyphens, so checking length and hyphen count alone would
// not refuse it.
TEST(MissionGrantIds, OnlyTheCanonicalUuidFormPasses) {
  const std::string id = "0f8c2a8e-3b5d-4c1e-9a7f-2d6b4e8c1a30";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {id, true},
      {"0F8C2A8E-3B5D-4C1E-9A7F-2D6B4E8C1A30", false},
      {"{" + id + "}", false},
      {"urn:uuid:" + id, false},
      {"0f8c2a8e3b5d4c1e9a7f2d6b4e8c1a30", false},
      {id.substr(1), false},
      {id + " ", false},
      {"0f8c2a8e-3b5d-4c1e-9a7f2-d6b4e8c1a30", false},
      {"0f8c2a8g-3b5d-4c1e-9a7f-2d6b4e8c1a30", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto s = validate_mission_grant_id(c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    if (!s.ok()) {
      EXPECT_EQ(s.error().code, "invalid_mission_grant_id");
      EXPECT_EQ(s.error().message, "grantId must be a canonical native-generated UUID.");
    }
  }
  // Ties the validator to the generator: if the two disagreed, a newly made grant could not be
  // looked up.
  EXPECT_TRUE(validate_mission_grant_id(uuid_v4()).ok());
}

// Both limits are tried from each side: 7 and 8, 160 and 161. "aZ09.:_-" is exactly 8 characters
// and uses every permitted kind. The text with "ü" is long enough by any count, so its refusal
// comes from the non-ASCII letter.
TEST(MissionGrantIds, MissionIdFormAndLengthBounds) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {std::string(7, 'a'), false},  {std::string(8, 'a'), true},  {std::string(160, 'Z'), true},
      {std::string(161, 'a'), false}, {"mission/0001", false},       {"mission 0001", false},
      {"aZ09.:_-", true},            {"mission-ü1", false},         {"", false},
  };
  for (const auto& c : cases) {
    auto s = validate_mission_id(c.text);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    if (!s.ok()) {
      EXPECT_EQ(s.error().code, "invalid_mission_id");
      EXPECT_EQ(s.error().message, "missionId must contain 8-160 ASCII letters, digits, '.', ':', '_' or '-'.");
    }
  }
}

TEST_F(MissionGrantTest, FindChecksInOrderAndHandsOutASharingCopy) {
  const auto grant = add({C::kWriteFile});
  const auto other_workspace = add({C::kWriteFile}, {}, "mission-0001", uuid_v4());

  // The same UUID in upper case. It must be refused for its form, not reported as an unknown
  // grant. The cast to unsigned char is needed because toupper is undefined for negative char
  // values.
  std::string upper = grant.grant_id;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(code_of(find_mission_grant(state_, session_, {upper, "mission-0001"})), "invalid_mission_grant_id");
  EXPECT_EQ(code_of(find_mission_grant(state_, session_, {grant.grant_id, "short"})), "invalid_mission_id");
  EXPECT_EQ(code_of(find_mission_grant(state_, session_, {uuid_v4(), "mission-0001"})), "mission_grant_not_found");
  // This grant has the requested mission id and differs only in its workspace, so no other check
  // can explain the refusal.
  auto mismatch = find_mission_grant(state_, session_, {other_workspace.grant_id, "mission-0001"});
  EXPECT_EQ(code_of(mismatch), "mission_grant_workspace_mismatch");
  EXPECT_EQ(mismatch.error().message, "The native mission grant belongs to a different workspace generation.");
  EXPECT_EQ(code_of(find_mission_grant(state_, session_, {grant.grant_id, "mission-0002"})),
            "mission_grant_mission_mismatch");

  // The pointers themselves are compared: a copy with a flag or lock of its own would miss later
  // revocations and would not exclude other operations.
  auto found = find_mission_grant(state_, session_, {grant.grant_id, "mission-0001"});
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->active, grant.active);
  EXPECT_EQ(found->execution_lock, grant.execution_lock);
  EXPECT_EQ(found->deadline_text, grant.deadline_text);

  // A deactivated session: the id forms are still checked first.
  session_.active->store(false);
  EXPECT_EQ(code_of(find_mission_grant(state_, session_, {upper, "mission-0001"})), "invalid_mission_grant_id");
  // The same request succeeded above and the grant is still in the table, so only the closed
  // session can cause this refusal.
  auto closed = find_mission_grant(state_, session_, {grant.grant_id, "mission-0001"});
  EXPECT_EQ(code_of(closed), "workspace_not_open");
  EXPECT_EQ(closed.error().message, "The workspace is no longer active in this application session.");
}

// One grant serves all the cases, so a refusal must leave it usable for the next one. Mode is
// checked first, then class, then preset. The deleteFile case breaks both the class and the preset
// rule, and the answer names the class.
TEST_F(MissionGrantTest, AuthorizationChecksInOrder) {
  const auto grant = add({C::kWriteFile, C::kRunCommand}, {"npmTest"});
  // The last nanosecond in which the grant is valid, so that no case fails on time.
  const auto inside = at(before(kDeadline, 1));
  struct Case {
    const char* name;
    PermissionMode mode;
    C operation_class;
    std::optional<std::string_view> preset;
    std::string code;
    // Empty where the refusal carries no details. A missing preset is still reported, as a null
    // presetId.
    std::optional<Json> details;
  } cases[] = {
      {"review", PermissionMode::kReview, C::kWriteFile, std::nullopt, "mission_grant_requires_trusted_mode", {}},
      {"ask", PermissionMode::kAsk, C::kWriteFile, std::nullopt, "mission_grant_requires_trusted_mode", {}},
      {"trusted", PermissionMode::kTrusted, C::kWriteFile, std::nullopt, "ok", {}},
      {"full", PermissionMode::kFull, C::kWriteFile, std::nullopt, "ok", {}},
      {"class", PermissionMode::kTrusted, C::kMovePath, std::nullopt, "mission_operation_not_granted",
       Json{{"operationClass", "movePath"}}},
      {"class before preset", PermissionMode::kTrusted, C::kDeleteFile, "npmTest", "mission_operation_not_granted",
       Json{{"operationClass", "deleteFile"}}},
      {"no preset", PermissionMode::kTrusted, C::kRunCommand, std::nullopt, "mission_command_preset_not_granted",
       Json{{"presetId", nullptr}}},
      {"other preset", PermissionMode::kTrusted, C::kRunCommand, "cargoTest", "mission_command_preset_not_granted",
       Json{{"presetId", "cargoTest"}}},
      {"preset", PermissionMode::kTrusted, C::kRunCommand, "npmTest", "ok", {}},
      {"preset elsewhere", PermissionMode::kTrusted, C::kWriteFile, "npmTest", "mission_grant_contract_invalid", {}},
  };
  for (const auto& c : cases) {
    auto r = authorize_mission_operation(grant, c.mode, c.operation_class, c.preset, inside);
    EXPECT_EQ(code_of(r), c.code) << c.name;
    if (r.ok()) {
      EXPECT_TRUE(r->held()) << c.name;
    } else {
      EXPECT_EQ(r.error().details, c.details) << c.name;
    }
    // Replacing the result destroys the guard of a granted case and so gives the lock back before
    // it is tried below.
    r = ApiError{};
    // Whatever the outcome, nothing holds the lock afterwards.
    ASSERT_TRUE(grant.execution_lock->try_lock()) << c.name;
    grant.execution_lock->unlock();
  }
  // Unlike expiry, none of these refusals ends the grant.
  EXPECT_TRUE(grant.active->load());
}

// The test's own thread holds the lock, so a mode check placed after locking would make this call
// hang instead of failing an expectation.
TEST_F(MissionGrantTest, ModeCheckDoesNotWaitForTheLock) {
  const auto grant = add({C::kWriteFile});
  std::lock_guard held(*grant.execution_lock);
  auto r = authorize_mission_operation(grant, PermissionMode::kAsk, C::kWriteFile, std::nullopt);
  EXPECT_EQ(code_of(r), "mission_grant_requires_trusted_mode");
}

// The deadline itself is already too late: one nanosecond earlier passes, the exact instant does
// not. The first call's guard is a temporary that ends with its statement, which leaves the lock
// free for the second.
TEST_F(MissionGrantTest, ExactlyAtTheDeadlineExpiresThenRevoked) {
  const auto grant = add({C::kWriteFile});
  EXPECT_TRUE(
      authorize_mission_operation(grant, PermissionMode::kTrusted, C::kWriteFile, {}, at(before(kDeadline, 1))).ok());
  auto expired = authorize_mission_operation(grant, PermissionMode::kTrusted, C::kWriteFile, {}, at(kDeadline));
  EXPECT_EQ(code_of(expired), "mission_grant_expired");
  EXPECT_EQ(expired.error().message, "The native mission grant deadline has passed.");
  // The grant was passed as const, yet expiry shows here because the flag is reached through a
  // shared pointer.
  EXPECT_FALSE(grant.active->load());
  EXPECT_EQ(table_size(), 1u);  // an expired record stays until a sweep
  // The clock now reads 5 ns before the deadline, but expiry is final: setting the clock back does
  // not revive the grant.
  auto again = authorize_mission_operation(grant, PermissionMode::kTrusted, C::kWriteFile, {}, at(before(kDeadline, 5)));
  EXPECT_EQ(code_of(again), "mission_grant_revoked");
  EXPECT_EQ(again.error().message, "The native mission grant has been revoked.");
}

TEST_F(MissionGrantTest, OneOperationAtATimePerGrant) {
  const auto first = add({C::kWriteFile});
  const auto second = add({C::kWriteFile}, {}, "mission-0002");
  const auto inside = at(before(kDeadline, 1));
  // Kept in a variable so that the lock stays held until release() below.
  auto guard = authorize_mission_operation(first, PermissionMode::kTrusted, C::kWriteFile, {}, inside);
  ASSERT_TRUE(guard.ok());

  // Another grant of the same workspace does not wait.
  EXPECT_TRUE(authorize_mission_operation(second, PermissionMode::kTrusted, C::kWriteFile, {}, inside).ok());

  std::atomic<bool> authorised{false};
  // The waiter's own guard ends with the lambda, so the lock is free again after the join.
  std::thread waiter([&] {
    auto r = authorize_mission_operation(first, PermissionMode::kTrusted, C::kWriteFile, {}, inside);
    authorised = r.ok();
  });
  // The pause gives the waiter time to reach the lock. A slow start cannot fail the test, since
  // the value is false until the waiter is authorised.
  std::this_thread::sleep_for(20ms);
  // This must not end the test early: destroying a thread that has not been joined terminates the
  // program.
  EXPECT_FALSE(authorised.load());
  // Has to come before join(), which would otherwise wait for a thread that is itself waiting for
  // this guard.
  guard->release();
  waiter.join();
  EXPECT_TRUE(authorised.load());
}

TEST_F(MissionGrantTest, RevocationWaitsForTheHolderAndCountsProcessesOnce) {
  const auto grant = add({C::kRunCommand}, {"npmTest"});
  const auto kept = add({C::kWriteFile}, {}, "mission-0002");
  // Two processes belong to the grant to be revoked and one to the grant that stays, all in the
  // same workspace, so the selection must go by grant id.
  auto p1 = add_process("run-1", grant.grant_id);
  auto p2 = add_process("run-2", grant.grant_id);
  auto other = add_process("run-3", kept.grant_id);
  auto guard = authorize_mission_operation(grant, PermissionMode::kTrusted, C::kRunCommand, "npmTest",
                                           at(before(kDeadline, 1)));
  ASSERT_TRUE(guard.ok());

  // The launch policy matters: a deferred task would not start until get(), and the loop below
  // would spin forever. The future's destructor also waits for the task and runs before the
  // guard's, so the checks up to release() must not leave the test early.
  auto revocation = std::async(std::launch::async, [&] {
    return revoke_mission_grants(*state_.processes, *state_.mission_grants,
                                 [&](const MissionGrant& g) { return g.grant_id == grant.grant_id; });
  });
  // The flag is cleared at once; the processes are flagged only after release.
  while (grant.active->load()) std::this_thread::yield();
  // While the guard is held the revocation cannot finish, which stands for an operation still
  // under way.
  EXPECT_EQ(revocation.wait_for(20ms), std::future_status::timeout);
  EXPECT_FALSE(p1->stop_requested->load());
  guard->release();
  // Waits for the revocation to end, so the flags read afterwards are final. The count of 2 is
  // run-1 and run-2.
  EXPECT_EQ(revocation.get(), 2u);
  EXPECT_TRUE(p1->stop_requested->load());
  EXPECT_TRUE(p2->stop_requested->load());
  EXPECT_FALSE(other->stop_requested->load());
  // Two grants were added and the revoked one has left the table.
  EXPECT_EQ(table_size(), 1u);
  EXPECT_TRUE(kept.active->load());

  // Flagged registrations are not counted again.
  EXPECT_EQ(stop_mission_grant_processes(*state_.processes, grant.grant_id), 0u);
}

// Covers the gap between lookup and authorisation. The found copy outlives the table's record, and
// its shared flag is what carries the revocation to it.
TEST_F(MissionGrantTest, AGrantRevokedAfterItWasFoundIsRefused) {
  const auto grant = add({C::kWriteFile});
  auto found = find_mission_grant(state_, session_, {grant.grant_id, "mission-0001"});
  ASSERT_TRUE(found.ok());
  revoke_mission_grants(*state_.processes, *state_.mission_grants, [](const MissionGrant&) { return true; });
  EXPECT_EQ(table_size(), 0u);
  // Mode, class and time would all be accepted here, so only the cleared flag can refuse the
  // operation.
  EXPECT_EQ(code_of(authorize_mission_operation(*found, PermissionMode::kTrusted, C::kWriteFile, {},
                                                at(before(kDeadline, 1)))),
            "mission_grant_revoked");
  EXPECT_EQ(code_of(find_mission_grant(state_, session_, {grant.grant_id, "mission-0001"})),
            "mission_grant_not_found");
}

TEST(MissionGrantRecord, NewGrantNormalisesClassesAndWritesItsJson) {
  // Classes are passed out of order and with a repeat. The record keeps two, written with
  // writeFile first. The instant has 123,456,789 ns, of which the text keeps the milliseconds,
  // .123.
  auto grant = new_mission_grant("ws", "mission-0001", UtcInstant{1'765'707'300, 123'456'789},
                                 {C::kMovePath, C::kWriteFile, C::kWriteFile}, {});
  EXPECT_TRUE(validate_mission_grant_id(grant.grant_id).ok());
  EXPECT_EQ(grant.deadline_text, "2025-12-14T10:15:00.123Z");
  EXPECT_EQ(grant.class_set->size(), 2u);
  // Compares the whole text, so a changed member order or an added member fails here. The active
  // flag and the lock are not part of it.
  EXPECT_EQ(json_dump(write_mission_grant(grant)),
            "{\"grantId\":\"" + grant.grant_id +
                "\",\"workspaceId\":\"ws\",\"missionId\":\"mission-0001\",\"deadlineAt\":\"2025-12-14T10:15:00.123Z\","
                "\"allowedOperationClasses\":[\"writeFile\",\"movePath\"],\"allowedCommandPresetIds\":[]}");
  EXPECT_TRUE(grant.active->load());

  Json reply = Json::object();
  reply["data"] = 1;
  // The field is appended to an existing reply, whose other members stay as they were.
  write_permission_mode_field(reply, PermissionMode::kFull);
  EXPECT_EQ(json_dump(reply), R"({"data":1,"permissionMode":"full"})");
  // Every class must survive the trip to its name and back, which catches a class added to only
  // one of the two functions.
  for (auto c : kMissionOperationClasses) {
    EXPECT_EQ(parse_mission_operation_class(mission_operation_class_name(c)), c);
  }
}

// A mode is either its lower-case name or an object with that name as its single key and null as
// its value. Other content, a second key, an empty object or different casing is refused.
TEST(MissionGrantDecoding, PermissionModeShapes) {
  struct Case {
    const char* json;
    std::optional<PermissionMode> mode;
  } cases[] = {
      {R"("review")", PermissionMode::kReview},
      {R"("ask")", PermissionMode::kAsk},
      {R"("full")", PermissionMode::kFull},
      {R"({"trusted": null})", PermissionMode::kTrusted},
      {R"({"trusted": 1})", std::nullopt},
      {R"({"trusted": null, "ask": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("Trusted")", std::nullopt},
      {R"({"Trusted": null})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"(2)", std::nullopt},
      {R"(["trusted"])", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string reason;
    // The parse result is dereferenced unchecked, so each text in the table must be valid JSON,
    // even where the mode is refused.
    auto mode = deserialize_permission_mode(*json_parse_keeping_duplicates(c.json), reason);
    EXPECT_EQ(mode, c.mode) << c.json;
    // A reason is given exactly when no mode is returned. The string is new for each case, so an
    // earlier reason cannot leak in.
    EXPECT_EQ(reason.empty(), c.mode.has_value()) << c.json << ": " << reason;
  }
}

// An absent mode means ask, but an explicit null is refused; for the grant, absent and null both
// mean none. The array form is positional and needs exactly two items. "G" and "M" decode although
// they are no valid ids: decoding checks shape only, and find_mission_grant checks the id forms.
TEST(MissionGrantDecoding, AuthorizationShapesInsideARequest) {
  struct Case {
    const char* json;
    bool decodes;
    PermissionMode mode;
    std::optional<MissionGrantAuthorization> grant;
  } cases[] = {
      {R"({})", true, PermissionMode::kAsk, std::nullopt},
      {R"({"permissionMode": "trusted", "missionGrant": null})", true, PermissionMode::kTrusted, std::nullopt},
      {R"({"missionGrant": {"grantId": "G", "missionId": "M"}})", true, PermissionMode::kAsk,
       MissionGrantAuthorization{"G", "M"}},
      {R"({"missionGrant": ["G", "M"]})", true, PermissionMode::kAsk, MissionGrantAuthorization{"G", "M"}},
      {R"({"missionGrant": ["G"]})", false, {}, {}},
      {R"({"missionGrant": ["G", "M", "X"]})", false, {}, {}},
      {R"({"missionGrant": {"grantId": "G", "missionId": "M", "x": 1}})", false, {}, {}},
      {R"({"missionGrant": {"grantId": "G", "grantId": "G", "missionId": "M"}})", false, {}, {}},
      {R"({"missionGrant": {"grantId": "G"}})", false, {}, {}},
      {R"({"missionGrant": {"grantId": 1, "missionId": "M"}})", false, {}, {}},
      {R"({"missionGrant": "G"})", false, {}, {}},
      {R"({"missionGrant": true})", false, {}, {}},
      {R"({"permissionMode": null})", false, {}, {}},
  };
  for (const auto& c : cases) {
    // Repeated keys must survive parsing, or the decoder could not refuse the case that gives
    // grantId twice with equal values.
    auto value = json_parse_keeping_duplicates(c.json);
    RecordDecoder d(*value, "Request", {"permissionMode", "missionGrant"});
    auto mode = decode_permission_mode_member(d);
    auto grant = decode_mission_grant_member(d);
    // Failure is collected in the decoder, so one check after both reads covers either member.
    EXPECT_EQ(!d.failed(), c.decodes) << c.json << ": " << d.reason();
    // After a failure the returned values mean nothing, so the table's placeholders for those
    // cases are not compared.
    if (c.decodes) {
      EXPECT_EQ(mode, c.mode) << c.json;
      EXPECT_EQ(grant, c.grant) << c.json;
    }
  }
}

}  // namespace
}  // namespace zarim
