// The deterministic server tool operation id, the remote operation
// attestation of a committed receipt and the remote MCP approval: the checks
// in their order, the payloads, and signatures that verify with the device
// public key over the label, a zero byte and the canonical payload.

#include "desktop/src/receipts/remote_attestation.h"

#include <gtest/gtest.h>

#include "desktop/src/lib/crypto.h"
#include "desktop/src/receipts/testing/store_fixture.h"
#include "platform/dialogs/scripted_dialogs.h"

namespace zarim {
namespace {

// Returns the names in the object's own iteration order, so comparing the result with a list
// checks the order of the members as well as their presence.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Verifies `reply` as the remote service would: re-encode the payload
// canonically behind the label and its zero byte.
bool verifies(const ReceiptStore& store, std::string_view label, const Json& reply) {
  std::string message(label);
  // The zero byte has to be pushed as a character: appending the literal "\0" as a C string would
  // add nothing, and the signature would then not verify.
  message.push_back('\0');
  message += canonical_json(reply["payload"]);
  // The key comes from the store and the payload from the reply, so the label is the one input the
  // tests vary to get a refusal.
  return verify_device_signature(store.device_key().public_key(), message, reply["signature"].get<std::string>());
}

TEST(ServerToolOperationId, HashesTheCanonicalArray) {
  // The tool name and the action form one array element, joined by a colon, so the hashed array
  // has four elements: the label, "request-0001", "call-1" and "write_file:execute".
  auto id = server_tool_operation_id("request-0001", "call-1", "write_file", "execute");
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, "srv-" + sha256_hex(R"(["zarim-code/server-tool-operation/v1","request-0001","call-1",)"
                                     R"("write_file:execute"])"));
  // Four characters of "srv-" plus 64 hex digits of SHA-256.
  EXPECT_EQ(id->size(), 68u);
  // The labels are part of the signed bytes, so an edit to one would break verification by a
  // service that still uses the old text; the lengths catch edits that add or drop a character.
  EXPECT_EQ(kRemoteOperationAttestationLabel.size(), 49u);
  EXPECT_EQ(kMcpApprovalAttestationLabel.size(), 45u);
}

// Holds a request that passes every check once a receipt is committed under its operation id. The
// store starts without that receipt, so each test decides which state the signing will find.
class RemoteAttestationTest : public ReceiptStoreFixture {
 protected:
  void SetUp() override {
    ReceiptStoreFixture::SetUp();
    reopen();
    // 32 + 32 gives the 64 hex digits a challenge needs. Both letter cases are used so that a test
    // can see whether signing changes them.
    request_.server_challenge = std::string(32, 'A') + std::string(32, 'b');
    request_.request_id = "request-0001";
    request_.call_id = "call-1";
    request_.tool_name = "write_file";
    request_.action = "execute";
    request_.mission = {"mission-0001", "agent-0001", "lease-0001", 3};
    // Derived from the same four values as the fields above. Change one of those without the other
    // and signing answers remote_attestation_operation_mismatch.
    request_.operation_id = *server_tool_operation_id("request-0001", "call-1", "write_file", "execute");
  }

  // Takes a receipt through admission, approval and commit, each step using the token that
  // admission returned. The checks are EXPECT rather than ASSERT because ASSERT macros can't be
  // used in a function that returns a value.
  NativeOperationToken commit(const std::string& id) {
    auto token = admitted(admit_operation_receipt(*store_, write_request(id)));
    EXPECT_TRUE(approve_operation_receipt(*store_, token).ok());
    EXPECT_TRUE(commit_operation_receipt(*store_, token, write_result()).ok());
    return token;
  }

  SignRemoteOperationAttestationRequest request_;
};

TEST_F(RemoteAttestationTest, SignsTheCommittedReceipt) {
  commit(request_.operation_id);
  auto reply = sign_remote_operation_attestation(*store_, request_);
  ASSERT_TRUE(reply.ok()) << reply.error().code;
  EXPECT_EQ(keys_of(*reply), (std::vector<std::string>{"payload", "signature"}));
  const Json& p = (*reply)["payload"];
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"contractVersion", "algorithm", "serverChallenge", "requestId",
                                                  "callId", "toolName", "action", "missionId", "agentId", "leaseId",
                                                  "round", "operationId", "operationClass", "workspaceId",
                                                  "requestDigest", "resultDigest", "sequence", "deviceKeyId",
                                                  "safeResult"}));
  // The expected sequence, digest, key id and safe result are read from the store: the request has
  // no such fields, so signing must take them from the committed receipt.
  const StoredReceipt& receipt = store_->receipts.receipts.at(request_.operation_id);
  EXPECT_EQ(p["serverChallenge"], request_.server_challenge);  // letter case kept
  EXPECT_EQ(p["operationId"], request_.operation_id);
  EXPECT_EQ(p["operationClass"], "write_file");
  EXPECT_EQ(p["round"], 3);
  EXPECT_EQ(p["sequence"], receipt.sequence);
  EXPECT_EQ(p["resultDigest"], *receipt.result_digest);
  EXPECT_EQ(p["deviceKeyId"], receipt.device_key_id);
  EXPECT_EQ(p["safeResult"], safe_result_to_json(*receipt.safe_result));
  // An Ed25519 signature is 64 bytes, hence 128 hex digits.
  EXPECT_EQ((*reply)["signature"].get<std::string>().size(), 128u);
  EXPECT_TRUE(verifies(*store_, kRemoteOperationAttestationLabel, *reply));
  // The same payload and signature under the other label must fail. This keeps an operation
  // attestation from being passed off as an MCP approval.
  EXPECT_FALSE(verifies(*store_, kMcpApprovalAttestationLabel, *reply));

  // Deterministic; another challenge signs another statement.
  EXPECT_EQ((*sign_remote_operation_attestation(*store_, request_))["signature"], (*reply)["signature"]);
  // The challenge is not among the values hashed into the operation id, so the request still
  // matches its receipt and only the signed payload differs.
  request_.server_challenge = std::string(64, 'c');
  EXPECT_NE((*sign_remote_operation_attestation(*store_, request_))["signature"], (*reply)["signature"]);
}

TEST_F(RemoteAttestationTest, ChecksInOrder) {
  // Without a committed receipt the two accepted rounds, 1 and 20, would fail at the receipt
  // lookup instead of returning a signature.
  commit(request_.operation_id);
  // Each case changes one field and names the first check that refuses it. Several would also
  // break the derived id: a tool name of "a/b" hashes to another id, yet the expected answer is
  // the toolName error, which shows that the field checks run before the id comparison. "call-2"
  // is well formed, so it does reach that comparison. An operation id of 15 characters is refused
  // for its shape, while one of 16 passes that check and fails only as a mismatch.
  struct Case {
    const char* name;
    std::function<void(SignRemoteOperationAttestationRequest&)> change;
    std::string code;
    std::optional<Json> details;
  } cases[] = {
      {"operationId 15", [](auto& r) { r.operation_id = std::string(15, 'a'); }, "receipt_request_invalid",
       Json{{"field", "operationId"}}},
      {"operationId 16", [](auto& r) { r.operation_id = std::string(16, 'a'); },
       "remote_attestation_operation_mismatch", std::nullopt},
      {"operationId upper", [](auto& r) { for (auto& c : r.operation_id) c = static_cast<char>(std::toupper(c)); },
       "remote_attestation_operation_mismatch", std::nullopt},
      {"challenge", [](auto& r) { r.server_challenge = std::string(63, 'a'); }, "receipt_request_invalid",
       Json{{"field", "serverChallenge"}}},
      {"requestId", [](auto& r) { r.request_id = "short"; }, "receipt_request_invalid", Json{{"field", "requestId"}}},
      {"callId", [](auto& r) { r.call_id = ""; }, "receipt_request_invalid", Json{{"field", "callId"}}},
      {"toolName", [](auto& r) { r.tool_name = "a/b"; }, "receipt_request_invalid", Json{{"field", "toolName"}}},
      {"action case", [](auto& r) { r.action = "Execute"; }, "remote_attestation_action_invalid", std::nullopt},
      {"action blank", [](auto& r) { r.action = "execute "; }, "remote_attestation_action_invalid", std::nullopt},
      {"missionId", [](auto& r) { r.mission.mission_id = "m"; }, "receipt_request_invalid",
       Json{{"field", "missionId"}}},
      {"agentId", [](auto& r) { r.mission.agent_id = "a"; }, "receipt_request_invalid", Json{{"field", "agentId"}}},
      {"leaseId", [](auto& r) { r.mission.lease_id = "l"; }, "receipt_request_invalid", Json{{"field", "leaseId"}}},
      {"round 0", [](auto& r) { r.mission.round = 0; }, "remote_attestation_round_invalid", std::nullopt},
      {"round 21", [](auto& r) { r.mission.round = 21; }, "remote_attestation_round_invalid", std::nullopt},
      {"round 1", [](auto& r) { r.mission.round = 1; }, "ok", std::nullopt},
      {"round 20", [](auto& r) { r.mission.round = 20; }, "ok", std::nullopt},
      {"other call", [](auto& r) { r.call_id = "call-2"; }, "remote_attestation_operation_mismatch", std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that no change carries over into the next.
    auto r = request_;
    c.change(r);
    auto reply = sign_remote_operation_attestation(*store_, r);
    // "ok" stands in for an error code when signing succeeds, which lets accepted and refused
    // cases share one table.
    EXPECT_EQ(reply.ok() ? "ok" : reply.error().code, c.code) << c.name;
    if (!reply.ok()) {
      EXPECT_EQ(reply.error().details, c.details) << c.name;
    }
  }
}

TEST_F(RemoteAttestationTest, OnlyACommittedReceipt) {
  // Signs the same request each time it is called, so the answers below differ only through the
  // state of the store.
  auto sign = [&] {
    auto r = sign_remote_operation_attestation(*store_, request_);
    return r.ok() ? std::string("ok") : r.error().code;
  };
  EXPECT_EQ(sign(), "operation_receipt_not_found");
  auto token = admitted(admit_operation_receipt(*store_, write_request(request_.operation_id)));
  EXPECT_EQ(sign(), "remote_attestation_receipt_not_committed");
  // An ambiguous receipt is one whose outcome is unknown, so it is refused with the same code as
  // one that was merely admitted.
  ASSERT_TRUE(mark_operation_receipt_ambiguous(*store_, token, "execution_outcome_unknown").ok());
  EXPECT_EQ(sign(), "remote_attestation_receipt_not_committed");
  {
    // The edit is made under the receipt lock, and the block ends before the next signing because
    // signing takes that lock itself.
    std::lock_guard lock(store_->receipt_mutex);
    StoredReceipt& r = store_->receipts.receipts.at(request_.operation_id);
    // Sets the state directly, bypassing commit_operation_receipt, to get a receipt that is
    // committed but has neither a safe result nor a result digest.
    r.state = ReceiptState::kCommitted;
    r.error_code.reset();
  }
  // Both parts are missing at this point, and the message names the safe result, so that is looked
  // at first.
  auto corrupt = sign_remote_operation_attestation(*store_, request_);
  EXPECT_EQ(corrupt.error().message, "A committed receipt is missing its safe result projection.");
  {
    std::lock_guard lock(store_->receipt_mutex);
    // Fills in the safe result alone, leaving the digest as the next missing part.
    store_->receipts.receipts.at(request_.operation_id).safe_result = write_result();
  }
  corrupt = sign_remote_operation_attestation(*store_, request_);
  EXPECT_EQ(corrupt.error().message, "A committed receipt is missing its result digest.");
}

TEST(RemoteAttestationDecoding, RequestShapes) {
  const Json mission = {{"missionId", "mission-0001"}, {"agentId", "agent-0001"}, {"leaseId", "lease-0001"},
                        {"round", 1u}};
  // One-letter ids and challenges are enough here: decoding looks at the members and their kinds,
  // and the lengths are left to signing.
  auto request = [&](Json m) {
    return Json{{"operationId", "o"}, {"serverChallenge", "c"}, {"requestId", "r"}, {"callId", "c"},
                {"toolName", "t"},    {"action", "execute"},    {"mission", std::move(m)}};
  };
  std::string reason;
  EXPECT_TRUE(decode_sign_remote_operation_attestation_request(request(mission), reason)) << reason;
  // None of these is an unsigned 32-bit integer: a negative number, a fraction, 4294967296, which
  // is one above the largest value, and a number written as a string.
  for (Json round : {Json(-1), Json(1.5), Json(4294967296ull), Json("1")}) {
    Json m = mission;
    m["round"] = round;
    EXPECT_FALSE(decode_sign_remote_operation_attestation_request(request(m), reason)) << round;
  }
  // Unknown members are refused inside the nested mission object as well as at the top level,
  // which the next case covers.
  Json extra = mission;
  extra["x"] = 1;
  EXPECT_FALSE(decode_sign_remote_operation_attestation_request(request(extra), reason));
  Json r = request(mission);
  r["extra"] = 1;
  EXPECT_FALSE(decode_sign_remote_operation_attestation_request(r, reason));
}

// Holds a valid approval request with no workspace. No receipt is committed for it, as an approval
// is signed from the request and the device key.
class McpApprovalTest : public ReceiptStoreFixture {
 protected:
  void SetUp() override {
    ReceiptStoreFixture::SetUp();
    reopen();
    request_.server_challenge = std::string(64, 'A');
    request_.request_id = "request-0001";
    request_.approval_request_id = "approval-0001";
    request_.server_label = "github";
    request_.tool_name = "create_issue";
    // 60 + 4 characters make the 64 digits of a SHA-256, with capitals at the end to show whether
    // signing lowers them.
    request_.arguments_sha256 = std::string(60, 'f') + "ABCD";
    request_.project_history_id = "project-history-0001";
  }
  SignRemoteMcpApprovalRequest request_;
};

TEST_F(McpApprovalTest, SignsTheApprovalDeterministically) {
  auto reply = sign_mcp_approval(*store_, request_);
  ASSERT_TRUE(reply.ok());
  const Json& p = (*reply)["payload"];
  EXPECT_EQ(keys_of(p), (std::vector<std::string>{"contractVersion", "algorithm", "serverChallenge", "requestId",
                                                  "approvalRequestId", "serverLabel", "toolName", "argumentsSha256",
                                                  "projectHistoryId", "workspaceId", "approve", "deviceKeyId"}));
  // The challenge was given in capitals and is signed in lowercase, as is the arguments hash
  // below. The operation attestation differs here: it signs the challenge in the case it received.
  EXPECT_EQ(p["serverChallenge"], std::string(64, 'a'));
  EXPECT_EQ(p["argumentsSha256"], std::string(60, 'f') + "abcd");
  // An absent workspace is signed as an explicit null and not left out, so the payload has the
  // same members whether or not a workspace is bound.
  EXPECT_EQ(p["workspaceId"], nullptr);
  EXPECT_EQ(p["approve"], true);
  EXPECT_EQ(p["deviceKeyId"], store_->device_key_id());
  EXPECT_TRUE(verifies(*store_, kMcpApprovalAttestationLabel, *reply));
  EXPECT_FALSE(verifies(*store_, kRemoteOperationAttestationLabel, *reply));

  auto same = sign_mcp_approval(*store_, request_);
  // Comparing the whole text shows that nothing in the reply, such as a time or a random value,
  // changes from one signing to the next.
  EXPECT_EQ(json_dump(*same), json_dump(*reply));

  request_.workspace_id = "ws-1";
  auto bound = sign_mcp_approval(*store_, request_);
  EXPECT_EQ((*bound)["payload"]["workspaceId"], "ws-1");
  EXPECT_NE((*bound)["signature"], (*reply)["signature"]);
}

TEST_F(McpApprovalTest, ValidationInDeclarationOrder) {
  // The cases sit on the edges of the rules: a server label of 48 characters passes and one of 49
  // does not. 64 times 'g' has the right length for a hash but is not hex. A workspace may be
  // absent, as in the unchanged request, but not empty. In "first wins" two fields are bad, and
  // the error names requestId, which is declared before toolName.
  struct Case {
    const char* name;
    std::function<void(SignRemoteMcpApprovalRequest&)> change;
    std::optional<std::string> field;  // nullopt: valid
  } cases[] = {
      {"label 1", [](auto& r) { r.server_label = "g"; }, "serverLabel"},
      {"label 48", [](auto& r) { r.server_label = std::string(48, 'g'); }, std::nullopt},
      {"label 49", [](auto& r) { r.server_label = std::string(49, 'g'); }, "serverLabel"},
      {"empty workspace", [](auto& r) { r.workspace_id = ""; }, "workspaceId"},
      {"challenge", [](auto& r) { r.server_challenge = "x"; }, "serverChallenge"},
      {"arguments", [](auto& r) { r.arguments_sha256 = std::string(64, 'g'); }, "argumentsSha256"},
      {"approval", [](auto& r) { r.approval_request_id = "a"; }, "approvalRequestId"},
      {"project", [](auto& r) { r.project_history_id = std::string(15, 'p'); }, "projectHistoryId"},
      {"first wins", [](auto& r) { r.request_id = "r"; r.tool_name = ""; }, "requestId"},
      {"tool 128", [](auto& r) { r.tool_name = std::string(128, 't'); }, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = request_;
    c.change(r);
    auto s = validate_mcp_approval_request(r);
    EXPECT_EQ(s.ok(), !c.field) << c.name;
    // The second condition keeps a case that was expected to pass, but failed, from reading an
    // empty field name.
    if (!s.ok() && c.field) {
      EXPECT_EQ(s.error().details, (Json{{"field", *c.field}})) << c.name;
    }
  }
}

TEST_F(McpApprovalTest, DialogShowsTheValuesAndOnlyTheAcceptButtonApproves) {
  // The hash is shown in the case the request gave, "ABCD" at its end, although the signed payload
  // has it in lowercase. The absent workspace is shown as "not bound".
  EXPECT_EQ(mcp_approval_dialog_body(request_),
            "Разрешить одно удалённое действие MCP?\n\nСервер: github\nИнструмент: create_issue\n"
            "Проект: project-history-0001\nЛокальная рабочая область: not bound\n"
            "Хэш точных аргументов: " + std::string(60, 'f') + "ABCD\n\n"
            "MCP-сервер находится вне компьютера и может прочитать либо изменить данные в подключённом сервисе в "
            "пределах настроенных сервером прав. Разрешение одноразовое, связано с этими точными аргументами и не "
            "включает бессрочный доступ.\n\nРазрешить действие?");

  auto dialogs = std::make_shared<ScriptedDialogProvider>();
  AppHandle app;
  app.platform = std::make_shared<PlatformServices>();
  app.platform->dialogs = dialogs;
  // Answers are used in the order they are queued: the first dialog is declined and the second
  // accepted.
  dialogs->queue_dialog_answer(false);
  dialogs->queue_dialog_answer(true);
  EXPECT_EQ(*confirm_remote_mcp_approval(app, request_), false);
  EXPECT_EQ(*confirm_remote_mcp_approval(app, request_), true);
  auto shown = dialogs->take_shown();
  // Two dialogs for two identical requests: an earlier answer is not remembered.
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0]["title"], "Подтверждение удалённого MCP-действия");
  EXPECT_EQ(shown[0]["kind"], "warning");
  EXPECT_EQ(shown[0]["buttons"], Json::array({"Разрешить один раз", "Отмена"}));

  // A dialog that cannot be shown.
  auto lost = confirm_remote_mcp_approval(AppHandle{}, request_);
  // A default AppHandle has no dialog provider set up. The result is an error and not false, so a
  // caller can tell a dialog that never appeared from a user who declined.
  EXPECT_EQ(lost.error().code, "native_dialog_failed");
  EXPECT_EQ(lost.error().message, "receiving on a closed channel");
}

}  // namespace
}  // namespace zarim
