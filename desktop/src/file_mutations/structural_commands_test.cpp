// Delete file, delete empty directory, create directory and move path through
// the IPC driver: plans and their digests, the dialogs by mode, and every
// re-check between approval and the change.

#include "desktop/src/file_mutations/testing/mutation_fixture.h"

namespace zarim {
namespace {

using testing::expected_action_digest;
using testing::FileMutationTest;
using testing::Reply;

// Adds three helpers to the shared fixture: one completes a request, one answers a dialog with an
// accept, and one grants full access. The tests run a command with them, then look at the reply,
// the files on disk, the receipt and the audit.
class StructuralTest : public FileMutationTest {
 protected:
  // Works on its own copy of the members, so the tables of cases below can pass the same entry
  // several times. The workspace id is overwritten, while an operation id is added only if the
  // caller gave none. A request kept in a variable thus has one id for the inspection, the command
  // and the later receipt lookup.
  Json req(Json members) {
    members["workspaceId"] = workspace_id_;
    if (!members.contains("operationId")) members["operationId"] = next_operation_id();
    return members;
  }
  // Queues exactly one accept before the call, enough for a command that asks once. Tests that
  // want a refusal, or expect no dialog, use call() directly.
  Reply accepted(std::string_view command, const Json& request) {
    script(Json{{"dialogs", Json::array({"accept"})}});
    return call(command, request);
  }
  // The set lives in the command state, so it is changed under its own mutex. Only this
  // workspace's id is added, and nothing here takes it out again.
  void grant_full_access() {
    std::lock_guard lock(state().full_access->mutex);
    state().full_access->workspace_ids.insert(workspace_id_);
  }
};

// ---------------------------------------------------------------- delete file

TEST_F(StructuralTest, DeleteFileInspectsThenDeletesTheExactFile) {
  put("src/old.txt", "bye");
  const std::string sha = sha256_hex(std::string("bye"));
  // The spaces around the hash are deliberate: the plan, the dialog and the digest below must
  // contain the bare 64 digits.
  Json request = req({{"path", "src/old.txt"}, {"expectedSha256", " " + sha + " "}});
  Reply inspected = call("inspect_delete_workspace_file", request);
  ASSERT_TRUE(inspected.ok) << inspected.line;
  const Json& plan = inspected.value["data"];
  const std::string identity = plan["sourceIdentity"];
  // The digest is computed again here from the label, the workspace id and the fields in a fixed
  // order: path, hash, identity, mode. The request names no mode, so "ask" is the default that has
  // to appear. The identity depends on the file system, which is why it is read from the plan and
  // not written as a constant.
  const std::string action =
      expected_action_digest("zarim-delete-file-v1", workspace_id_, {"src/old.txt", sha, identity, "ask"});
  // Comparing the complete dumps also catches a field that is added to the plan, which checks on
  // single fields would miss.
  EXPECT_EQ(json_dump(plan), json_dump(Json{{"path", "src/old.txt"},
                                            {"expectedSha256", sha},
                                            {"sourceIdentity", identity},
                                            {"regularFile", true},
                                            {"actionSha256", action},
                                            {"permissionMode", "ask"}}));
  EXPECT_EQ(inspected.value["audit"]["action"], "inspect_delete_workspace_file");
  EXPECT_EQ(details_of(inspected.value["audit"]),
            (Json{{"path", "src/old.txt"}, {"expectedSha256", sha}, {"sourceIdentity", identity}, {"actionSha256", action}}));
  EXPECT_TRUE(exists("src/old.txt"));

  // The same request goes to the real command, which plans again from the start. The digest it
  // returns must equal the inspected one, since that ties what was shown to what was done.
  Reply deleted = accepted("delete_workspace_file", request);
  ASSERT_TRUE(deleted.ok) << deleted.line;
  EXPECT_FALSE(exists("src/old.txt"));
  const Json& data = deleted.value["data"];
  EXPECT_EQ(data["deletedIdentity"], identity);
  EXPECT_EQ(data["deletedSha256"], sha);
  EXPECT_EQ(data["actionSha256"], action);
  EXPECT_EQ(receipt_state(request["operationId"]), "committed");
  ASSERT_EQ(deleted.dialogs.size(), 1u);
  EXPECT_EQ(deleted.dialogs[0]["title"], "zarim Code - native filesystem approval");
  EXPECT_EQ(deleted.dialogs[0]["buttons"], Json::array({"Delete exact file", "Cancel"}));
  // The whole text is spelled out because it is what the user agrees to. A change of wording in
  // file_deletion_dialog_body therefore has to be made here too.
  EXPECT_EQ(deleted.dialogs[0]["body"],
            "A destructive local file action was requested.\n\nOperation: delete one regular file (never recursive)\n"
            "Mode: ask\nWorkspace: work\nWorkspace generation: " + workspace_id_ +
                "\nPath: src/old.txt\nExpected SHA-256: " + sha + "\nSource identity: " + identity +
                "\nAction SHA-256: " + action +
                "\n\nThe exact identity and content hash will be checked again after approval. Delete this exact "
                "file?");
  EXPECT_EQ(deleted.value["audit"]["resource"], "src/old.txt");
  // The audit of the deletion differs from that of the inspection: it has the deleted hash and the
  // mode, but no source identity.
  EXPECT_EQ(details_of(deleted.value["audit"]),
            (Json{{"path", "src/old.txt"}, {"deletedSha256", sha}, {"actionSha256", action}, {"permissionMode", "ask"}}));

  // Again: the plan finds no file and the receipt store is never reached.
  const std::size_t audits = audit_count();
  Reply again = call("delete_workspace_file", request);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value["code"], "file_not_found");
  // A request that fails while planning adds no audit entry. A failure after approval does add
  // one, as the next test shows.
  EXPECT_EQ(audit_count(), audits);
}

// Covers a change of content between plan and deletion. The plan is made with the file at "v1",
// the hook rewrites it to "v2", and the check after approval must find the new hash and report it
// in the details.
TEST_F(StructuralTest, AFileChangedWhileTheDialogIsUpIsNotDeleted) {
  put("keep.txt", "v1");
  Json request = req({{"path", "keep.txt"}, {"expectedSha256", sha256_hex(std::string("v1"))}});
  // The hook runs while the dialog is up, so after the plan was made and before the checks that
  // follow approval. It is cleared after the call so that a later dialog does not run it again.
  dialogs_->while_shown = [this] { put("keep.txt", "v2"); };
  Reply r = accepted("delete_workspace_file", request);
  dialogs_->while_shown = nullptr;
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "file_changed");
  EXPECT_EQ(r.value["details"]["actualSha256"], sha256_hex(std::string("v2")));
  EXPECT_EQ(get("keep.txt"), "v2");
  // The state is "failed" and not absent, which shows that the operation had got past planning
  // when it was stopped.
  EXPECT_EQ(receipt_state(request["operationId"]), "failed");
  EXPECT_EQ(last_audit().outcome, "error");
}

// The replacement has the same bytes, so the hash still matches and only the file identity can
// tell the two apart. Without the identity check this deletion would go through.
TEST_F(StructuralTest, AFileReplacedWhileTheDialogIsUpIsNotDeleted) {
  put("same.txt", "v1");
  Json request = req({{"path", "same.txt"}, {"expectedSha256", sha256_hex(std::string("v1"))}});
  // The replacement is made while the original still exists, so it cannot
  // reuse the original's inode number.
  dialogs_->while_shown = [this] {
    put("other.txt", "v1");
    std::filesystem::rename(root_ / "other.txt", root_ / "same.txt");
  };
  Reply r = accepted("delete_workspace_file", request);
  dialogs_->while_shown = nullptr;
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "source_identity_changed");
  EXPECT_TRUE(exists("same.txt"));
}

// Deletion needs an answer even in trusted mode. Full mode drops the dialog but needs a grant for
// the workspace first.
TEST_F(StructuralTest, DeletionAsksInTrustedModeAndNotInFullMode) {
  put("t.txt", "t");
  put("f.txt", "f");
  script(Json{{"dialogs", Json::array({"cancel"})}});
  Json trusted = req({{"path", "t.txt"}, {"expectedSha256", sha256_hex(std::string("t"))}, {"permissionMode", "trusted"}});
  Reply refused = call("delete_workspace_file", trusted);
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.dialogs.size(), 1u);
  // The digest is read back from the reply, so this comparison pins the shape of the error and its
  // other values.
  EXPECT_EQ(json_dump(refused.value),
            json_dump(Json{{"code", "native_approval_denied"},
                           {"details", {{"action", "delete_workspace_file"},
                                        {"actionSha256", refused.value["details"]["actionSha256"]},
                                        {"resource", "t.txt"}}},
                           {"message", "The filesystem mutation was cancelled in the native approval dialog."}}));
  EXPECT_TRUE(exists("t.txt"));

  Json full = req({{"path", "f.txt"}, {"expectedSha256", sha256_hex(std::string("f"))}, {"permissionMode", "full"}});
  Reply inspected = call("inspect_delete_workspace_file", full);  // inspection needs no write access
  EXPECT_TRUE(inspected.ok) << inspected.line;
  // The refusal for lack of a grant does not use up the operation id: the same request, id
  // included, succeeds below once the grant is there.
  Reply no_grant = call("delete_workspace_file", full);
  EXPECT_EQ(no_grant.value["code"], "full_access_not_granted");
  grant_full_access();
  Reply deleted = call("delete_workspace_file", full);
  ASSERT_TRUE(deleted.ok) << deleted.line;
  // A null value means that no dialog was shown, as opposed to one that was shown and accepted.
  EXPECT_TRUE(deleted.dialogs.is_null());
  EXPECT_FALSE(exists("f.txt"));
}

TEST_F(StructuralTest, DeleteFilePlanFailures) {
  // The two sizes sit on either side of the limit. 8 * 1024 * 1024 is 8,388,608 bytes, which is
  // still accepted; one byte more is refused. The hash given for the larger file is that of
  // another file, yet the expected code is the one for size, so size is judged before content.
  put("big.bin", std::string(8'388'609, 'x'));
  put("exact.bin", std::string(8'388'608, 'x'));
  std::filesystem::create_directories(root_ / "dir");
  put("a.txt", "a");
  const std::string a_sha = sha256_hex(std::string("a"));
  // The name only labels a failed expectation. The request leaves out the workspace and operation
  // ids, which req() fills in for every call.
  struct Case {
    const char* name;
    Json request;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"review", {{"path", "a.txt"}, {"expectedSha256", a_sha}, {"permissionMode", "review"}}, "permission_mode_blocked"},
      {"blank path", {{"path", "  "}, {"expectedSha256", a_sha}}, "invalid_relative_path"},
      {"blank hash", {{"path", "a.txt"}, {"expectedSha256", " "}}, "expected_hash_required"},
      {"bad hash", {{"path", "a.txt"}, {"expectedSha256", "xyz"}}, "invalid_expected_hash"},
      {"directory", {{"path", "dir"}, {"expectedSha256", a_sha}}, "reparse_point_or_file_rejected"},
      {"missing", {{"path", "none.txt"}, {"expectedSha256", a_sha}}, "file_not_found"},
      {"other content", {{"path", "a.txt"}, {"expectedSha256", std::string(64, '0')}}, "file_changed"},
      {"too large", {{"path", "big.bin"}, {"expectedSha256", a_sha}}, "file_too_large_for_cas"},
  };
  // Both commands must refuse a bad request with the same code, so a caller learns from the
  // inspection what the real command would say. Each call gets a fresh operation id, because req()
  // adds it to a copy.
  for (const Case& c : cases) {
    for (const char* command : {"inspect_delete_workspace_file", "delete_workspace_file"}) {
      Reply r = call(command, req(c.request));
      ASSERT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.value["code"], c.code) << c.name << " " << command << ": " << r.line;
    }
  }
  // This relies on the review case staying first in the table.
  Reply review = call("delete_workspace_file", req(cases[0].request));
  EXPECT_EQ(review.value["message"], "Review mode does not allow filesystem mutations.");
  Reply exact = call("inspect_delete_workspace_file",
                     req({{"path", "exact.bin"}, {"expectedSha256", sha256_hex(std::string(8'388'608, 'x'))}}));
  EXPECT_TRUE(exact.ok) << exact.line.substr(0, 200);
  // Neither the refused plans nor the successful inspection may have left a receipt.
  EXPECT_EQ(receipt_count(), 0u);
  EXPECT_TRUE(exists("a.txt"));
}

// ---------------------------------------------------------------- delete empty directory

TEST_F(StructuralTest, OnlyAnEmptyDirectoryIsDeleted) {
  std::filesystem::create_directories(root_ / "empty");
  std::filesystem::create_directories(root_ / "hidden");
  // An empty file with a leading dot is still an entry, so the directory does not count as empty.
  put("hidden/.keep", "");
  Reply hidden = call("inspect_delete_empty_workspace_directory", req({{"path", "hidden"}}));
  ASSERT_FALSE(hidden.ok);
  EXPECT_EQ(hidden.value["code"], "directory_not_empty");
  EXPECT_EQ(hidden.value["message"], "Only an empty directory can be deleted; recursive deletion is not available.");
  // Both spellings mean the workspace root itself, which can never be the target of a deletion.
  for (const char* root : {".", ""}) {
    EXPECT_EQ(call("inspect_delete_empty_workspace_directory", req({{"path", root}})).value["code"],
              "invalid_relative_path");
  }
  put("file.txt", "x");
  EXPECT_EQ(call("inspect_delete_empty_workspace_directory", req({{"path", "file.txt"}})).value["code"],
            "reparse_point_or_directory_rejected");

  Reply inspected = call("inspect_delete_empty_workspace_directory", req({{"path", "empty"}, {"permissionMode", "trusted"}}));
  ASSERT_TRUE(inspected.ok) << inspected.line;
  const std::string identity = inspected.value["data"]["sourceIdentity"];
  // The mode is part of the digest. The deletion at the end must also be sent as "trusted", or its
  // audit would hold a different digest from this one.
  const std::string action =
      expected_action_digest("zarim-delete-empty-directory-v1", workspace_id_, {"empty", identity, "trusted"});
  EXPECT_EQ(json_dump(inspected.value["data"]),
            json_dump(Json{{"path", "empty"}, {"sourceIdentity", identity}, {"empty", true}, {"recursive", false},
                           {"actionSha256", action}, {"permissionMode", "trusted"}}));

  // An entry made while the dialog is up keeps the directory.
  Json request = req({{"path", "empty"}, {"permissionMode", "trusted"}});
  dialogs_->while_shown = [this] { put("empty/new.txt", "n"); };
  Reply late = accepted("delete_empty_workspace_directory", request);
  dialogs_->while_shown = nullptr;
  ASSERT_FALSE(late.ok);
  EXPECT_EQ(late.value["code"], "directory_not_empty");
  // The code is the same as for a directory that was full from the start, but the message is not.
  // The wording "no longer empty" proves that the check after approval refused, not the plan.
  EXPECT_EQ(late.value["message"], "The directory is no longer empty; recursive deletion is not available.");
  EXPECT_TRUE(exists("empty/new.txt"));

  // Taking the entry out leaves the directory itself in place, so it keeps the identity read at
  // the beginning. The next request is built anew and gets its own operation id, since the
  // previous one ended in failure.
  std::filesystem::remove(root_ / "empty/new.txt");
  Reply deleted = accepted("delete_empty_workspace_directory", req({{"path", "empty"}, {"permissionMode", "trusted"}}));
  ASSERT_TRUE(deleted.ok) << deleted.line;
  EXPECT_EQ(deleted.dialogs[0]["buttons"], Json::array({"Delete exact empty directory", "Cancel"}));
  EXPECT_EQ(deleted.value["data"]["deletedIdentity"], identity);
  EXPECT_FALSE(exists("empty"));
  EXPECT_EQ(details_of(deleted.value["audit"]),
            (Json{{"path", "empty"}, {"deletedIdentity", identity}, {"actionSha256", action}, {"permissionMode", "trusted"}}));
}

// ---------------------------------------------------------------- create directory

TEST_F(StructuralTest, CreateDirectoryIsCreateOnlyWithAnExistingParent) {
  // The untidy spelling checks normalisation: "./out//new" becomes "out/new" in the plan and in
  // the digest, while the audit resource of the inspection keeps the text as it was sent.
  Json request = req({{"path", "./out//new"}});
  std::filesystem::create_directories(root_ / "out");
  Reply inspected = call("inspect_create_workspace_directory", request);
  ASSERT_TRUE(inspected.ok) << inspected.line;
  const std::string parent = inspected.value["data"]["parentIdentity"];
  // A directory that does not exist yet has no identity, so the digest binds the identity of its
  // parent, here "out", instead.
  const std::string action = expected_action_digest("zarim-create-directory-v1", workspace_id_, {"out/new", parent, "ask"});
  EXPECT_EQ(json_dump(inspected.value["data"]),
            json_dump(Json{{"path", "out/new"}, {"parentIdentity", parent}, {"destinationAbsent", true},
                           {"actionSha256", action}, {"permissionMode", "ask"}}));
  EXPECT_EQ(inspected.value["audit"]["resource"], "./out//new");

  Reply created = accepted("create_workspace_directory", request);
  ASSERT_TRUE(created.ok) << created.line;
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "out/new"));
  EXPECT_EQ(created.value["data"]["actionSha256"], action);
  EXPECT_EQ(created.dialogs[0]["buttons"], Json::array({"Create exact directory", "Cancel"}));
  EXPECT_NE(created.dialogs[0]["body"].get<std::string>().find("Parent identity: " + parent + "\n"), std::string::npos);

  // The accepted request is sent once more with its old operation id. The answer is about the
  // existing directory, not about a repeated operation, because the plan fails first.
  Reply again = call("create_workspace_directory", request);
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(again.value["code"], "destination_exists");
  Reply no_parent = call("create_workspace_directory", req({{"path", "none/new"}, {"permissionMode", "trusted"}}));
  EXPECT_EQ(no_parent.value["code"], "parent_directory_missing");
  // The missing parent must not have been created on the way.
  EXPECT_FALSE(exists("none"));

  // Trusted mode creates without a dialog.
  Reply trusted = call("create_workspace_directory", req({{"path", "t"}, {"permissionMode", "trusted"}}));
  ASSERT_TRUE(trusted.ok) << trusted.line;
  EXPECT_TRUE(trusted.dialogs.is_null());
}

// The name is free when the plan is made and is taken by a regular file while the dialog is up.
// The file must survive with its content, and the "failed" receipt shows that the refusal came
// after planning.
TEST_F(StructuralTest, ANameTakenWhileTheDialogIsUpIsNeverReused) {
  Json request = req({{"path", "race"}});
  dialogs_->while_shown = [this] { put("race", "file"); };
  Reply r = accepted("create_workspace_directory", request);
  dialogs_->while_shown = nullptr;
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "destination_exists");
  EXPECT_EQ(get("race"), "file");
  EXPECT_EQ(receipt_state(request["operationId"]), "failed");
}

// ---------------------------------------------------------------- move path

TEST_F(StructuralTest, AFileMovesToAFreeNameWithItsIdentityAndHash) {
  put("a/file.txt", "move me");
  std::filesystem::create_directories(root_ / "b");
  const std::string sha = sha256_hex(std::string("move me"));
  Json request = req({{"sourcePath", "a/file.txt"}, {"destinationPath", "b/renamed.txt"}, {"kind", "file"},
                      {"expectedSha256", sha}});
  Reply inspected = call("inspect_move_workspace_path", request);
  ASSERT_TRUE(inspected.ok) << inspected.line;
  const Json& plan = inspected.value["data"];
  const std::string source = plan["sourceIdentity"];
  const std::string parent = plan["destinationParentIdentity"];
  // Seven fields follow the workspace id: source, destination, kind, hash, source identity,
  // identity of the destination's parent, and mode. Swapping two of them would give another
  // digest.
  const std::string action = expected_action_digest(
      "zarim-move-path-v1", workspace_id_, {"a/file.txt", "b/renamed.txt", "file", sha, source, parent, "ask"});
  EXPECT_EQ(json_dump(plan), json_dump(Json{{"sourcePath", "a/file.txt"}, {"destinationPath", "b/renamed.txt"},
                                            {"kind", "file"}, {"expectedSha256", sha}, {"sourceIdentity", source},
                                            {"destinationParentIdentity", parent}, {"destinationAbsent", true},
                                            {"overwrite", false}, {"actionSha256", action}, {"permissionMode", "ask"}}));
  EXPECT_EQ(inspected.value["audit"]["resource"], "a/file.txt -> b/renamed.txt");

  Reply moved = accepted("move_workspace_path", request);
  ASSERT_TRUE(moved.ok) << moved.line;
  EXPECT_FALSE(exists("a/file.txt"));
  EXPECT_EQ(get("b/renamed.txt"), "move me");
  EXPECT_EQ(json_dump(moved.value["data"]["movedSha256"]), json_dump(Json(sha)));
  // A rename keeps the object and changes only its name, so the identity after the move must equal
  // the one inspected before.
  EXPECT_EQ(moved.value["data"]["movedIdentity"], source);
  EXPECT_EQ(moved.dialogs[0]["buttons"], Json::array({"Move exact workspace path", "Cancel"}));
  EXPECT_NE(moved.dialogs[0]["body"].get<std::string>().find(
                "Operation: move one regular file inside the same workspace (overwrite is forbidden)\n"),
            std::string::npos);
  EXPECT_EQ(receipt_state(request["operationId"]), "committed");
}

TEST_F(StructuralTest, ADirectoryMoveCarriesNoHash) {
  std::filesystem::create_directories(root_ / "src/inner");
  // An explicit null for the hash counts as no hash. Otherwise the planner would answer
  // "unexpected_expected_hash" and the request would never get as far as the dialog.
  Reply moved = call("move_workspace_path",
                     req({{"sourcePath", "src"}, {"destinationPath", "src-old"}, {"kind", "directory"},
                          {"expectedSha256", nullptr}, {"permissionMode", "trusted"}}));
  // Trusted mode still asks before a move; nothing scripted: cancelled.
  ASSERT_FALSE(moved.ok);
  EXPECT_EQ(moved.value["code"], "native_approval_denied");
  EXPECT_EQ(moved.value["details"]["resource"], "src -> src-old");

  // A sibling whose name starts with the source's is not a descendant.
  Reply sibling = accepted("move_workspace_path", req({{"sourcePath", "src"}, {"destinationPath", "src-old"},
                                                       {"kind", "directory"}, {"permissionMode", "trusted"}}));
  ASSERT_TRUE(sibling.ok) << sibling.line;
  // For a directory the reply leaves the field out altogether, while reading it from the audit
  // details gives null.
  EXPECT_FALSE(sibling.value["data"].contains("movedSha256"));
  EXPECT_TRUE(sibling.value["audit"]["details"]["movedSha256"].is_null());
  // The subdirectory has to arrive together with its parent.
  EXPECT_TRUE(std::filesystem::is_directory(root_ / "src-old/inner"));
}

// The cases go through the planner's text checks and then its checks on disk. Many requests are
// valid apart from the one thing under test, so the expected code shows which check answered.
TEST_F(StructuralTest, MovePlanFailures) {
  std::filesystem::create_directories(root_ / "d/sub");
  put("f.txt", "f");
  put("g.txt", "g");
  const std::string f_sha = sha256_hex(std::string("f"));
  struct Case {
    const char* name;
    Json request;
    const char* code;
  };
  // Some entries differ only in detail. An absolute path gets "cross_workspace_move_rejected" as
  // destination but "absolute_path_rejected" as source. "./f.txt" equals "f.txt" once normalised.
  // A blank hash for a directory counts as a hash that was given, unlike null.
  const std::vector<Case> cases = {
      {"into itself", {{"sourcePath", "d"}, {"destinationPath", "d/sub/d"}, {"kind", "directory"}},
       "move_into_descendant_rejected"},
      {"absolute destination", {{"sourcePath", "f.txt"}, {"destinationPath", "/tmp/x"}, {"kind", "file"}, {"expectedSha256", f_sha}},
       "cross_workspace_move_rejected"},
      {"unc destination", {{"sourcePath", "f.txt"}, {"destinationPath", "\\\\host\\x"}, {"kind", "file"}, {"expectedSha256", f_sha}},
       "cross_workspace_move_rejected"},
      {"drive destination", {{"sourcePath", "f.txt"}, {"destinationPath", "C:x"}, {"kind", "file"}, {"expectedSha256", f_sha}},
       "cross_workspace_move_rejected"},
      {"absolute source", {{"sourcePath", "/etc/passwd"}, {"destinationPath", "x"}, {"kind", "file"}, {"expectedSha256", f_sha}},
       "absolute_path_rejected"},
      {"same path", {{"sourcePath", "f.txt"}, {"destinationPath", "./f.txt"}, {"kind", "file"}, {"expectedSha256", f_sha}},
       "source_equals_destination"},
      {"hash for a directory", {{"sourcePath", "d"}, {"destinationPath", "e"}, {"kind", "directory"}, {"expectedSha256", " "}},
       "unexpected_expected_hash"},
      {"no hash for a file", {{"sourcePath", "f.txt"}, {"destinationPath", "h.txt"}, {"kind", "file"}},
       "expected_hash_required"},
      {"file kind on a directory", {{"sourcePath", "d"}, {"destinationPath", "e"}, {"kind", "file"}, {"expectedSha256", f_sha}},
       "reparse_point_or_file_rejected"},
      {"directory kind on a file", {{"sourcePath", "f.txt"}, {"destinationPath", "e"}, {"kind", "directory"}},
       "reparse_point_or_directory_rejected"},
      {"existing destination", {{"sourcePath", "f.txt"}, {"destinationPath", "g.txt"}, {"kind", "file"}, {"expectedSha256", f_sha}},
       "destination_exists"},
      {"missing parent", {{"sourcePath", "f.txt"}, {"destinationPath", "no/f.txt"}, {"kind", "file"}, {"expectedSha256", f_sha}},
       "parent_directory_missing"},
      {"sensitive destination", {{"sourcePath", "f.txt"}, {"destinationPath", ".env"}, {"kind", "file"}, {"expectedSha256", f_sha}},
       "sensitive_path_rejected"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"inspect_move_workspace_path", "move_workspace_path"}) {
      Reply r = call(command, req(c.request));
      ASSERT_FALSE(r.ok) << c.name;
      EXPECT_EQ(r.value["code"], c.code) << c.name << " " << command << ": " << r.line;
    }
  }
  // An unknown kind is answered with a plain string and not with an object that has a code, so it
  // cannot be a row of the table above.
  Reply bad_kind = call("move_workspace_path", req({{"sourcePath", "f.txt"}, {"destinationPath", "x"}, {"kind", "link"}}));
  ASSERT_FALSE(bad_kind.ok);
  EXPECT_TRUE(bad_kind.value.is_string());
  EXPECT_EQ(receipt_count(), 0u);
  // The file that stood at the destination of one of the cases must be unchanged.
  EXPECT_EQ(get("g.txt"), "g");
}

// The move counterpart of the deletion test: the source is rewritten during the dialog, so its
// hash no longer fits. The new content stays under the old name, the destination is not created,
// and the receipt ends as "failed".
TEST_F(StructuralTest, AMoveSourceRewrittenAfterApprovalStaysInPlace) {
  put("m.txt", "one");
  Json request = req({{"sourcePath", "m.txt"}, {"destinationPath", "n.txt"}, {"kind", "file"},
                      {"expectedSha256", sha256_hex(std::string("one"))}});
  dialogs_->while_shown = [this] { put("m.txt", "two"); };
  Reply r = accepted("move_workspace_path", request);
  dialogs_->while_shown = nullptr;
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(r.value["code"], "file_changed");
  EXPECT_EQ(get("m.txt"), "two");
  EXPECT_FALSE(exists("n.txt"));
  EXPECT_EQ(receipt_state(request["operationId"]), "failed");
}

}  // namespace
}  // namespace zarim
