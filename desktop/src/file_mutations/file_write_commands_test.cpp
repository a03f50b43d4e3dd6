// write_workspace_file, apply_full_file_change and import_workspace_artifact
// through the IPC driver: the shared frame (action digest, receipt admission,
// replay, approval by mode and dialog, audit) and the write's own limits.

#include <future>

#include "desktop/src/file_mutations/testing/mutation_fixture.h"
#include "desktop/src/lib/encoding.h"
#include "desktop/src/workspaces/revocation.h"

namespace zarim {
namespace {

using testing::expected_action_digest;
using testing::FileMutationTest;
using testing::Reply;

// A private key header: high-confidence credential material.
const std::string kSecretContent = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA7\n-----END RSA PRIVATE KEY-----\n";

class FileWriteTest : public FileMutationTest {
 protected:
  Json write_request(const std::string& path, const std::string& content, Json extra = Json::object()) {
    Json r{{"operationId", next_operation_id()}, {"workspaceId", workspace_id_}, {"path", path}, {"content", content}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
  Reply accepted(std::string_view command, const Json& request) {
    script(Json{{"dialogs", Json::array({"accept"})}});
    return call(command, request);
  }
};

TEST_F(FileWriteTest, AskModeShowsTheExactChangeAndCommitsASignedReceipt) {
  Json request = write_request("src/new.txt", "hello\n", Json{{"createParentDirectories", true}});
  Reply r = accepted("write_workspace_file", request);
  ASSERT_TRUE(r.ok) << r.line;
  const std::string content_sha = sha256_hex(std::string("hello\n"));
  const std::string action =
      expected_action_digest("zarim-write-v1", workspace_id_, {"src/new.txt", content_sha, "create-only", "true", "ask"});
  const Json& data = r.value["data"];
  EXPECT_EQ(data["path"], "src/new.txt");
  EXPECT_EQ(data["created"], true);
  EXPECT_EQ(data["bytesWritten"], 6);
  EXPECT_FALSE(data.contains("previousSha256"));
  EXPECT_EQ(data["sha256"], content_sha);
  EXPECT_EQ(data["actionSha256"], action);
  EXPECT_EQ(data["permissionMode"], "ask");
  EXPECT_EQ(data["receipt"]["operationId"], request["operationId"]);
  EXPECT_EQ(data["receipt"]["receiptSignature"].get<std::string>().size(), 128u);
  std::vector<std::string> keys;
  for (auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "fileIdentity", "created", "bytesWritten", "sha256",
                                            "actionSha256", "permissionMode", "receipt"}));
  EXPECT_EQ(get("src/new.txt"), "hello\n");
  EXPECT_EQ(receipt_state(request["operationId"]), "committed");

  ASSERT_EQ(r.dialogs.size(), 1u);
  EXPECT_EQ(r.dialogs[0]["title"], "zarim Code - native approval");
  EXPECT_EQ(r.dialogs[0]["buttons"], Json::array({"Allow exact change", "Cancel"}));
  EXPECT_EQ(r.dialogs[0]["body"],
            "A local file change was requested.\n\nOperation: Create a new file (replacement is not allowed)\n"
            "Mode: ask\nWorkspace: work\nPath: src/new.txt\nBytes: 6\nNew content SHA-256: " +
                content_sha + "\nExpected current SHA-256: not supplied\nAction SHA-256: " + action +
                "\n\nAllow this exact change?");

  const Json& audit = r.value["audit"];
  EXPECT_EQ(audit["action"], "write_workspace_file");
  EXPECT_EQ(audit["resource"], "src/new.txt");
  EXPECT_EQ(audit["outcome"], "success");
  EXPECT_EQ(details_of(audit), (Json{{"created", true}, {"bytesWritten", 6}, {"sha256", content_sha}}));
}

TEST_F(FileWriteTest, ReplacementNeedsTheCurrentHashAndKeepsItInTheReply) {
  put("a.txt", "old");
  const std::string old_sha = sha256_hex(std::string("old"));
  std::string upper = old_sha;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Reply r = call("write_workspace_file",
                 write_request("a.txt", "new", Json{{"expectedSha256", upper}, {"permissionMode", "trusted"}}));
  ASSERT_TRUE(r.ok) << r.line;
  EXPECT_TRUE(r.dialogs.is_null());  // trusted mode writes without a dialog
  EXPECT_EQ(r.value["data"]["previousSha256"], old_sha);
  EXPECT_EQ(r.value["data"]["created"], false);
  EXPECT_EQ(r.value["data"]["actionSha256"],
            expected_action_digest("zarim-write-v1", workspace_id_,
                                   {"a.txt", sha256_hex(std::string("new")), old_sha, "false", "trusted"}));
  EXPECT_EQ(get("a.txt"), "new");
}

TEST_F(FileWriteTest, WriteAndFullFileChangeShareTheDigestButNotTheReceipt) {
  Json first = write_request("one.txt", "x", Json{{"permissionMode", "trusted"}});
  Reply a = call("write_workspace_file", first);
  ASSERT_TRUE(a.ok) << a.line;
  // The same operation id under the other command is another request.
  Reply reused = call("apply_full_file_change", first);
  ASSERT_FALSE(reused.ok);
  EXPECT_EQ(reused.value["code"], "operation_id_reused") << reused.line;

  Json second = first;
  second["operationId"] = next_operation_id();
  second["path"] = "two.txt";
  Json third = second;
  third["operationId"] = next_operation_id();
  Reply b = call("apply_full_file_change", second);
  ASSERT_TRUE(b.ok) << b.line;
  EXPECT_EQ(b.value["audit"]["action"], "apply_full_file_change");
  std::filesystem::remove(root_ / "two.txt");
  Reply c = call("write_workspace_file", third);
  ASSERT_TRUE(c.ok) << c.line;
  EXPECT_EQ(b.value["data"]["actionSha256"], c.value["data"]["actionSha256"]);
  EXPECT_NE(b.value["data"]["receipt"]["requestDigest"], c.value["data"]["receipt"]["requestDigest"]);
}

TEST_F(FileWriteTest, ACommittedWriteReplaysWithoutADialogOrASecondWrite) {
  Json request = write_request("r.txt", "first");
  Reply first = accepted("write_workspace_file", request);
  ASSERT_TRUE(first.ok) << first.line;
  put("r.txt", "changed by someone");
  Reply again = call("write_workspace_file", request);
  ASSERT_TRUE(again.ok) << again.line;
  EXPECT_TRUE(again.dialogs.is_null());
  EXPECT_EQ(get("r.txt"), "changed by someone");
  const Json& data = again.value["data"];
  const std::string identity = data["fileIdentity"];
  ASSERT_EQ(identity.size(), 8u + 64u);
  EXPECT_EQ(identity.substr(0, 8), "receipt:");
  EXPECT_EQ(data["sha256"], first.value["data"]["sha256"]);
  EXPECT_EQ(data["bytesWritten"], 5);
  EXPECT_EQ(data["receipt"], first.value["data"]["receipt"]);
  EXPECT_EQ(details_of(again.value["audit"]),
            (Json{{"replayed", true}, {"sha256", first.value["data"]["sha256"]}}));
}

TEST_F(FileWriteTest, ARefusedDialogFailsTheReceiptAndIsNotRepeated) {
  Json request = write_request("no.txt", "content");
  script(Json{{"dialogs", Json::array({"cancel"})}});
  Reply refused = call("write_workspace_file", request);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "native_approval_denied");
  EXPECT_EQ(refused.value["message"], "The file change was cancelled in the native approval dialog.");
  EXPECT_EQ(refused.value["details"]["action"], "write_workspace_file");
  EXPECT_EQ(refused.value["details"]["path"], "no.txt");
  EXPECT_EQ(refused.value["details"]["permissionMode"], "ask");
  EXPECT_FALSE(exists("no.txt"));
  EXPECT_EQ(receipt_state(request["operationId"]), "failed");

  const std::size_t audits = audit_count();
  Reply again = call("write_workspace_file", request);
  ASSERT_FALSE(again.ok);
  EXPECT_TRUE(again.dialogs.is_null());
  EXPECT_EQ(again.value["code"], "user_rejected");
  EXPECT_EQ(again.value["message"],
            "The exact native operation previously reached a durable failed state and was not repeated.");
  EXPECT_EQ(audit_count(), audits);  // refusals at admission are not audited
}

TEST_F(FileWriteTest, ReviewModeIsRefusedBeforeAnyReceipt) {
  Json request = write_request("rv.txt", "x", Json{{"permissionMode", "review"}});
  Reply r = call("write_workspace_file", request);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "permission_mode_blocked");
  EXPECT_EQ(r.value["message"], "Review mode does not allow file mutations.");
  EXPECT_EQ(receipt_state(request["operationId"]), "");
  request["permissionMode"] = "trusted";
  Reply retried = call("write_workspace_file", request);
  EXPECT_TRUE(retried.ok) << retried.line;
}

TEST_F(FileWriteTest, FullModeNeedsTheWorkspacesFullAccessGrant) {
  Reply r = call("write_workspace_file", write_request("f.txt", "x", Json{{"permissionMode", "full"}}));
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "full_access_not_granted");
  EXPECT_EQ(receipt_count(), 0u);
  {
    std::lock_guard lock(state().full_access->mutex);
    state().full_access->workspace_ids.insert(workspace_id_);
  }
  Reply granted = call("write_workspace_file", write_request("f.txt", "x", Json{{"permissionMode", "full"}}));
  ASSERT_TRUE(granted.ok) << granted.line;
  EXPECT_TRUE(granted.dialogs.is_null());
}

TEST_F(FileWriteTest, PlanChecksRunInTheirOrder) {
  struct Case {
    const char* name;
    Json extra;
    std::string path;
    std::string content;
    std::string code;
  };
  const std::string max(8'388'608, 'a');
  const std::size_t audits = audit_count();
  const std::vector<Case> cases = {
      // The credential scan comes before the path is looked at.
      {"secret before path", Json::object(), "/etc/absolute", kSecretContent, "secret_content_rejected"},
      {"size before secret", Json::object(), "a.txt", "", "write_too_large"},
      {"one byte over", Json::object(), "a.txt", max + "b", "write_too_large"},
      {"absolute", Json::object(), "/etc/passwd", "x", "absolute_path_rejected"},
      {"traversal", Json::object(), "../x", "x", "path_traversal_rejected"},
      {"sensitive", Json::object(), ".env", "x", "sensitive_path_rejected"},
      {"hash with blanks", Json{{"expectedSha256", " " + std::string(64, 'a')}}, "a.txt", "x",
       "invalid_expected_hash"},
      {"short hash", Json{{"expectedSha256", std::string(63, 'a')}}, "a.txt", "x", "invalid_expected_hash"},
  };
  for (const Case& c : cases) {
    Reply r = call("write_workspace_file", write_request(c.path, c.content, c.extra));
    ASSERT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.value["code"], c.code) << c.name << ": " << r.line.substr(0, 300);
  }
  EXPECT_EQ(receipt_count(), 0u);
  EXPECT_EQ(audit_count(), audits);

  Reply empty = call("write_workspace_file", write_request("a.txt", ""));
  EXPECT_EQ(empty.value["details"], (Json{{"bytes", 0}, {"maxBytes", 8388608}}));
  EXPECT_EQ(empty.value["message"], "Full-file writes are limited to 8 MiB in this foundation build.");
  Reply exact = call("write_workspace_file", write_request("max.txt", max, Json{{"permissionMode", "trusted"}}));
  ASSERT_TRUE(exact.ok) << exact.line.substr(0, 300);
  EXPECT_EQ(exact.value["data"]["bytesWritten"], 8388608);
}

TEST_F(FileWriteTest, StepFailuresAfterApprovalFailOrBlockTheReceipt) {
  put("exists.txt", "here");
  Json no_hash = write_request("exists.txt", "x", Json{{"permissionMode", "trusted"}});
  Reply r = call("write_workspace_file", no_hash);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "expected_hash_required");
  EXPECT_EQ(get("exists.txt"), "here");
  // Refused before it changed anything: failed, never in doubt.
  EXPECT_EQ(receipt_state(no_hash["operationId"]), "failed");
  EXPECT_EQ(receipt_error(no_hash["operationId"]), "pre_execution_failed");
  EXPECT_EQ(r.value.dump().find("audit"), std::string::npos);
  Reply blocked = call("write_workspace_file", no_hash);
  ASSERT_FALSE(blocked.ok);
  EXPECT_EQ(blocked.value["code"], "pre_execution_failed") << blocked.line;

  Json missing = write_request("missing.txt", "x",
                               Json{{"permissionMode", "trusted"}, {"expectedSha256", std::string(64, 'b')}});
  Reply m = call("write_workspace_file", missing);
  ASSERT_FALSE(m.ok);
  EXPECT_EQ(m.value["code"], "expected_file_missing");
  EXPECT_EQ(receipt_state(missing["operationId"]), "failed");

  Reply parent = call("write_workspace_file", write_request("no/such/dir.txt", "x", Json{{"permissionMode", "trusted"}}));
  ASSERT_FALSE(parent.ok);
  EXPECT_EQ(parent.value["code"], "parent_directory_missing");
}

TEST_F(FileWriteTest, ArtifactImportsDecodeStrictlyAndAreWrittenUpToTheirOwnLimit) {
  auto import = [&](const std::string& base64) {
    Json r{{"operationId", next_operation_id()},
           {"workspaceId", workspace_id_},
           {"path", "out/artifact.bin"},
           {"contentBase64", base64},
           {"permissionMode", "trusted"},
           {"createParentDirectories", true}};
    return call("import_workspace_artifact", r);
  };
  for (const std::string bad : {"aGVsbG8", "aGVsbG8= ", "aGVsbG9=", "aGV sbG8="}) {
    Reply r = import(bad);
    ASSERT_FALSE(r.ok) << bad;
    EXPECT_EQ(r.value["code"], "artifact_import_invalid_base64") << bad;
  }
  Reply empty = import("");
  EXPECT_EQ(empty.value["code"], "artifact_import_too_large");
  EXPECT_EQ(empty.value["details"], (Json{{"bytes", 0}, {"maxBytes", 104857600}}));

  // Credential-shaped bytes are content like any other in an artifact.
  Reply secret = import(base64_encode(kSecretContent));
  ASSERT_TRUE(secret.ok) << secret.line;
  EXPECT_EQ(get("out/artifact.bin"), kSecretContent);
  EXPECT_EQ(secret.value["data"]["actionSha256"],
            expected_action_digest("zarim-artifact-import-v1", workspace_id_,
                                   {"out/artifact.bin", sha256_hex(kSecretContent), "create-only", "true", "trusted"}));
  EXPECT_EQ(secret.value["audit"]["action"], "import_workspace_artifact");

  // Above the text limit, below the import's own: written.
  std::filesystem::remove(root_ / "out/artifact.bin");
  const std::string big(9 * 1024 * 1024, 'z');
  Reply large = import(base64_encode(big));
  ASSERT_TRUE(large.ok) << large.line.substr(0, 300);
  EXPECT_EQ(large.value["data"]["bytesWritten"], big.size());
  EXPECT_EQ(std::filesystem::file_size(root_ / "out/artifact.bin"), big.size());
}

TEST_F(FileWriteTest, RequestsRefuseUnknownAndRepeatedMembers) {
  Json extra = write_request("a.txt", "x");
  extra["overwrite"] = true;
  Reply unknown = call("write_workspace_file", extra);
  ASSERT_FALSE(unknown.ok);
  EXPECT_TRUE(unknown.value.is_string());
  EXPECT_NE(unknown.value.get<std::string>().find("unknown field `overwrite`"), std::string::npos) << unknown.line;

  Json missing = write_request("a.txt", "x");
  missing.erase("operationId");
  Reply no_id = call("write_workspace_file", missing);
  ASSERT_FALSE(no_id.ok);
  EXPECT_NE(no_id.value.get<std::string>().find("missing field `operationId`"), std::string::npos);

  // The positional form in declaration order.
  Reply positional = call("write_workspace_file",
                          Json::array({next_operation_id(), workspace_id_, "pos.txt", "p", "trusted"}));
  EXPECT_TRUE(positional.ok) << positional.line;
}

// Closing the window revokes every authority while the approval dialog waits:
// the revocation must not wait for the dialog, and the approved write then
// finds the workspace gone.
TEST_F(FileWriteTest, RevokingWhileTheDialogIsUpNeitherHangsNorWrites) {
  std::future_status revoked = std::future_status::timeout;
  dialogs_->while_shown = [&] {
    auto done = std::async(std::launch::async, [this] { (void)revoke_all_local_authorities(state()); });
    revoked = done.wait_for(std::chrono::seconds(20));
  };
  Json request = write_request("late.txt", "x");
  Reply r = accepted("write_workspace_file", request);
  dialogs_->while_shown = nullptr;
  EXPECT_EQ(revoked, std::future_status::ready);
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "workspace_not_open");
  EXPECT_FALSE(exists("late.txt"));
  EXPECT_EQ(receipt_state(request["operationId"]), "failed");
}

}  // namespace
}  // namespace zarim

namespace zarim {
namespace {

using testing::FileMutationTest;
using testing::Reply;

class MissionGrantWriteTest : public FileMutationTest {
 protected:
  MissionGrant add_grant(std::vector<MissionOperationClass> classes) {
    MissionGrant g = new_mission_grant(workspace_id_, "mission-0001", UtcInstant{utc_now().seconds + 600, 0},
                                       std::move(classes), {});
    std::lock_guard lock(state().mission_grants->mutex);
    state().mission_grants->entries[g.grant_id] = std::make_shared<MissionGrant>(g);
    return g;
  }
  Json request(const MissionGrant& g, const std::string& mode, const std::string& path) {
    return Json{{"operationId", next_operation_id()},
                {"workspaceId", workspace_id_},
                {"path", path},
                {"content", "granted"},
                {"permissionMode", mode},
                {"missionGrant", Json{{"grantId", g.grant_id}, {"missionId", "mission-0001"}}}};
  }
};

TEST_F(MissionGrantWriteTest, AGrantStandsInForTheDialogOnlyInTrustedOrFullMode) {
  MissionGrant g = add_grant({MissionOperationClass::kWriteFile});
  Reply ok = call("write_workspace_file", request(g, "trusted", "g.txt"));
  ASSERT_TRUE(ok.ok) << ok.line;
  EXPECT_TRUE(ok.dialogs.is_null());
  EXPECT_EQ(get("g.txt"), "granted");
  // Never falls back to the dialog: ask mode fails with the grant's error.
  Json ask = request(g, "ask", "h.txt");
  Reply refused = call("write_workspace_file", ask);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["code"], "mission_grant_requires_trusted_mode");
  EXPECT_TRUE(refused.dialogs.is_null());
  EXPECT_EQ(receipt_state(ask["operationId"]), "failed");
  EXPECT_FALSE(exists("h.txt"));
  // The grant's execution lock was released each time.
  EXPECT_TRUE(g.execution_lock->try_lock());
  g.execution_lock->unlock();
}

TEST_F(MissionGrantWriteTest, AGrantForAnotherClassOrMissionDoesNotAuthorise) {
  MissionGrant g = add_grant({MissionOperationClass::kCreateDirectory});
  Reply wrong_class = call("write_workspace_file", request(g, "trusted", "c.txt"));
  ASSERT_FALSE(wrong_class.ok);
  EXPECT_EQ(wrong_class.value["code"], "mission_operation_not_granted");
  Json other = request(g, "trusted", "d.txt");
  other["missionGrant"]["missionId"] = "mission-0002";
  Reply wrong_mission = call("write_workspace_file", other);
  ASSERT_FALSE(wrong_mission.ok);
  EXPECT_EQ(wrong_mission.value["code"], "mission_grant_mission_mismatch");
  EXPECT_FALSE(exists("c.txt"));
}

}  // namespace
}  // namespace zarim
