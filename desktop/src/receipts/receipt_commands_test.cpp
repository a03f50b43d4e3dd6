// The receipt, attestation and grant commands through the IPC driver: bare
// and audited reply shapes, decoding refusals, the store's readiness error,
// and dialogs answered by script.

#include <gtest/gtest.h>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/receipt_lifecycle.h"
#include "desktop/src/receipts/remote_attestation.h"
#include "desktop/src/receipts/testing/in_memory_keychain.h"
#include "desktop/src/receipts/testing/store_in_app.h"
#include "desktop/src/state/workspace_registry.h"
#include "desktop/src/workspace_fs/testing/hostile_tree.h"
#include "desktop/tools/ipc_driver/driver.h"

namespace zarim {
namespace {

// One driver reply, flattened: ok tells whether value came from the "ok" or the "error" member. An
// error value may be an object with a code or a bare string. dialogs stays null when the reply
// lists none, which the tests use to show that the user was not asked.
struct ReceiptReply {
  bool ok = false;
  Json value;
  Json dialogs;
};

// Each test gets its own driver and temporary home. It starts with no usable store, so the
// readiness error can be checked before install_store() makes the commands work.
class ReceiptCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto driver = IpcDriver::create();
    ASSERT_TRUE(driver.ok()) << driver.error().message;
    driver_ = std::move(driver).value();
    // Until a test installs a store, the slot answers "initializing" and
    // never starts opening one.
    auto& slot = *driver_->app().state.receipt_store;
    // The slot's state and directory are changed together under its mutex, the lock that guards
    // them.
    std::lock_guard lock(slot.mutex);
    slot.state = receipt_store_initializing_error();
    slot.app_data_dir.reset();
  }

  // Opens a store under the temporary home and places it in the driver's app state, so commands
  // and direct calls through store_ act on the same receipts.
  void install_store() {
    store_ = testing::open_receipt_store_in_app(driver_->app().state, home_.app_data_dir());
    ASSERT_NE(store_, nullptr);
  }

  // Sends one command as a JSON line, with the request wrapped under args.request. A missing reply
  // is parsed as JSON null, which has no "ok" member and therefore reads as a failure with a null
  // value instead of a parse exception.
  ReceiptReply call(std::string_view command, Json request) {
    Json line = {{"cmd", std::string(command)}, {"args", Json{{"request", std::move(request)}}}};
    Json parsed = Json::parse(driver_->handle_line(json_dump(line)).value_or("null"));
    ReceiptReply r;
    r.ok = parsed.contains("ok");
    r.value = r.ok ? parsed["ok"] : parsed["error"];
    if (parsed.contains("dialogs")) r.dialogs = parsed["dialogs"];
    return r;
  }

  // Sets the answers for dialogs opened by later calls, one per dialog in order. The driver sends
  // no reply to a script line, hence the check for an empty result.
  void script_dialogs(std::vector<std::string> answers) {
    Json line = {{"script", Json{{"dialogs", answers}}}};
    EXPECT_FALSE(driver_->handle_line(json_dump(line)).has_value());
  }

  // Puts a session straight into the registry without opening a folder, which is enough for the
  // grant commands. The session is filled in before the lock is taken, so it becomes visible only
  // when complete.
  std::string open_workspace(const std::string& name) {
    auto s = std::make_shared<WorkspaceSession>();
    s->info.id = uuid_v4();
    s->info.name = name;
    s->active = std::make_shared<std::atomic<bool>>(true);
    s->root_lock = std::make_shared<RootLock>();
    std::lock_guard lock(driver_->app().state.open_workspaces->mutex);
    driver_->app().state.open_workspaces->entries[s->info.id] = s;
    return s->info.id;
  }

  // A request that passes validation as it stands; a test spoils one member to see that member
  // refused.
  static Json mcp_request() {
    return {{"serverChallenge", std::string(64, 'A')}, {"requestId", "request-0001"},
            {"approvalRequestId", "approval-0001"},    {"serverLabel", "github"},
            {"toolName", "create_issue"},              {"argumentsSha256", std::string(64, 'b')},
            {"projectHistoryId", "project-history-0001"}};
  }

  // Declared first and so destroyed last: the store and the driver are released before the
  // directory they use goes away.
  testing::TemporaryHome home_;
  std::unique_ptr<IpcDriver> driver_;
  std::shared_ptr<ReceiptStore> store_;
};

TEST_F(ReceiptCommandsTest, BareRepliesAndTheStoresReadinessError) {
  auto waiting = call("receipt_device_capability", Json::object());
  EXPECT_FALSE(waiting.ok);
  EXPECT_EQ(waiting.value["code"], "operation_receipt_initializing");
  // The store is obtained before any member of the attestation is examined.
  auto early = call("sign_remote_operation_attestation",
                    Json{{"operationId", "x"}, {"serverChallenge", "x"}, {"requestId", "x"}, {"callId", "x"},
                         {"toolName", "x"}, {"action", "nope"},
                         {"mission", Json{{"missionId", "x"}, {"agentId", "x"}, {"leaseId", "x"}, {"round", 0u}}}});
  // The members have the types the decoder wants but useless values, such as the action "nope".
  // The readiness error therefore shows that the store was asked for before those values mattered.
  EXPECT_EQ(early.value["code"], "operation_receipt_initializing");

  install_store();
  auto cap = call("receipt_device_capability", Json::object());
  ASSERT_TRUE(cap.ok);
  EXPECT_EQ(cap.value["deviceKeyId"], store_->device_key_id());
  // A bare reply is the value itself, without the data and audit members of the grant commands.
  EXPECT_FALSE(cap.value.contains("data"));
  // An unknown member in an empty request is a decoding refusal, which arrives as a plain string
  // and not as an object with a code.
  auto refused = call("receipt_device_capability", Json{{"x", 1}});
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value.is_string());
  // An empty array is accepted as an empty request too, and a new store has nothing to recover.
  EXPECT_EQ(call("list_operation_receipt_recovery", Json::array()).value, Json::array());
}

TEST_F(ReceiptCommandsTest, ReconcileThroughTheDialog) {
  install_store();
  NativeOperationRequest r;
  r.operation_id = "operation-00000001";
  r.workspace_id = "ws-1";
  r.workspace_root_identity = std::string(64, 'e');
  r.permission_mode = "ask";
  r.action_sha256 = std::string(64, 'a');
  r.facts["operationClass"] = "write_file";
  auto admitted = admit_operation_receipt(*store_, r);
  // std::get throws if admission gave another outcome, so the test cannot go on with a token that
  // does not exist.
  const auto token = std::get<AdmissionAdmitted>(admitted).token;
  // Reconciliation accepts ambiguous receipts only, so the admitted one is first moved to that
  // state.
  ASSERT_TRUE(mark_operation_receipt_ambiguous(*store_, token, "execution_outcome_unknown").ok());
  const Json request = {{"operationId", token.operation_id},
                        {"requestDigest", token.request_digest},
                        {"resolution", "verifiedNotExecuted"}};

  // Cancelling must leave the receipt ambiguous; the same request succeeds below only because
  // nothing was changed here.
  script_dialogs({"cancel"});
  auto kept = call("reconcile_operation_receipt", request);
  EXPECT_EQ(kept.value["code"], "operation_receipt_reconciliation_cancelled");
  ASSERT_EQ(kept.dialogs.size(), 1u);
  EXPECT_EQ(kept.dialogs[0]["title"], "zarim Code - reconcile ambiguous operation");

  script_dialogs({"accept"});
  auto done = call("reconcile_operation_receipt", request);
  ASSERT_TRUE(done.ok) << done.value;
  EXPECT_EQ(done.value["blockedFromReplay"], true);
  // Admitting the identical request again yields the recorded failure instead of a new admission,
  // which is what blockedFromReplay promises.
  auto again = admit_operation_receipt(*store_, r);
  EXPECT_EQ(std::get<AdmissionPreviouslyFailed>(again).error_code, "user_verified_not_executed");

  // Not ambiguous any more: refused before any dialog.
  auto late = call("reconcile_operation_receipt", request);
  EXPECT_EQ(late.value["code"], "operation_receipt_not_ambiguous");
  EXPECT_TRUE(late.dialogs.is_null());
}

TEST_F(ReceiptCommandsTest, McpApproval) {
  Json invalid = mcp_request();
  // One character is too short for a label, so validation names the field and no dialog is opened.
  invalid["serverLabel"] = "g";
  auto refused = call("confirm_and_sign_remote_mcp_approval", invalid);
  EXPECT_EQ(refused.value["details"], (Json{{"field", "serverLabel"}}));
  EXPECT_TRUE(refused.dialogs.is_null());

  script_dialogs({"cancel"});
  auto denied = call("confirm_and_sign_remote_mcp_approval", mcp_request());
  EXPECT_EQ(denied.value["code"], "native_mcp_approval_denied");
  EXPECT_EQ(denied.value["message"], "The remote MCP invocation was not approved in the native dialog.");

  script_dialogs({"accept"});
  auto not_ready = call("confirm_and_sign_remote_mcp_approval", mcp_request());
  EXPECT_EQ(not_ready.value["code"], "operation_receipt_initializing");
  // The dialog was shown and accepted before the store turned out not to be ready, so that
  // approval is spent and the later calls need answers of their own.
  EXPECT_EQ(not_ready.dialogs.size(), 1u);

  install_store();
  // Two answers, because a repeated request asks the user again even though its signed reply is
  // the same.
  script_dialogs({"accept", "accept"});
  auto first = call("confirm_and_sign_remote_mcp_approval", mcp_request());
  auto second = call("confirm_and_sign_remote_mcp_approval", mcp_request());
  ASSERT_TRUE(first.ok) << first.value;
  // Compares whole replies: the same request gives the same payload and the same signature.
  EXPECT_EQ(first.value, second.value);
  std::string message(kMcpApprovalAttestationLabel);
  // The signed message is the label, one zero byte, then the canonical JSON of the payload. The
  // zero byte is pushed as a character because appending "\0" as a C string would add nothing.
  message.push_back('\0');
  message += canonical_json(first.value["payload"]);
  EXPECT_TRUE(verify_device_signature(store_->device_key().public_key(), message,
                                      first.value["signature"].get<std::string>()));
}

TEST_F(ReceiptCommandsTest, GrantCommandsReplyWithDataAndAudit) {
  const std::string ws = open_workspace("project");
  // Ten minutes ahead, so the grant cannot expire while the test runs.
  const Json deadline = rfc3339_millis(UtcInstant{utc_now().seconds + 600, 0});
  const Json create = {{"workspaceId", ws},
                       {"missionId", "mission-0001"},
                       {"deadlineAt", deadline},
                       {"allowedOperationClasses", Json::array({"writeFile"})}};
  script_dialogs({"cancel"});
  auto denied = call("create_mission_grant", create);
  EXPECT_EQ(denied.value["code"], "native_mission_grant_denied");
  // A refused grant is audited as well; the newest entry is at the back of the snapshot.
  EXPECT_EQ(driver_->app().state.audit_buffer->snapshot().back().outcome, "error");

  script_dialogs({"accept"});
  auto created = call("create_mission_grant", create);
  ASSERT_TRUE(created.ok) << created.value;
  const std::string grant_id = created.value["data"]["grantId"];
  EXPECT_EQ(created.value["audit"]["action"], "create_mission_grant");
  EXPECT_EQ(created.value["audit"]["workspaceId"], ws);
  EXPECT_EQ(created.value["audit"]["resource"], "mission-0001");
  EXPECT_EQ(created.value["audit"]["details"]["grantId"], grant_id);

  auto recovered = call("recover_mission_grant", Json{{"workspaceId", ws}, {"missionId", "mission-0001"}});
  // Recovery returns the grant already made, with the same id and data, and marks the audit entry
  // as recovered.
  EXPECT_EQ(recovered.value["data"], created.value["data"]);
  EXPECT_EQ(recovered.value["audit"]["details"]["recovered"], true);

  auto presets = create;
  // Leaving this member out was accepted above, but an explicit null is refused while decoding.
  presets["allowedCommandPresetIds"] = nullptr;
  EXPECT_TRUE(call("create_mission_grant", presets).value.is_string());

  const Json revoke = {{"workspaceId", ws}, {"missionId", "mission-0001"}, {"grantId", grant_id}};
  auto revoked = call("revoke_mission_grant", revoke);
  EXPECT_EQ(revoked.value["data"], (Json{{"grantId", grant_id}, {"revoked", true}, {"stoppedProcesses", 0u}}));
  // Revoking twice is not an error: the second reply reports that there was nothing left to
  // revoke.
  EXPECT_EQ(call("revoke_mission_grant", revoke).value["data"]["revoked"], false);
  EXPECT_EQ(call("recover_mission_grant", Json{{"workspaceId", ws}, {"missionId", "mission-0001"}}).value["data"],
            nullptr);
}

}  // namespace
}  // namespace zarim
