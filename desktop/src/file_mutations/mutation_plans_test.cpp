// The pure parts of the file mutations: action digests, expected hashes,
// artifact payload bounds and what the approval dialogs show.

#include <gtest/gtest.h>

#include "desktop/src/file_mutations/action_digest.h"
#include "desktop/src/file_mutations/file_write.h"
#include "desktop/src/file_mutations/structural_plans.h"
#include "desktop/src/lib/crypto.h"

namespace zarim {
namespace {

TEST(ActionDigest, FieldsAreSeparatedByOneZeroByteAndNotTerminated) {
  // The zero bytes are appended as single characters because a literal holding them would be cut
  // at the first one. The label is spelled out so that a changed constant fails here.
  const std::string bytes = std::string("zarim-move-path-v1") + '\0' + "ws" + '\0' + "a" + '\0' + "b";
  EXPECT_EQ(action_digest(kMovePathActionLabel, "ws", {"a", "b"}), sha256_hex(bytes));
  // Moving a separator changes the digest.
  EXPECT_NE(action_digest(kMovePathActionLabel, "ws", {"a", "b"}), action_digest(kMovePathActionLabel, "ws", {"ab", ""}));
  // An empty last field still brings its separator: the bytes end in "a" for one field and in "a"
  // plus a zero byte for two.
  EXPECT_NE(action_digest(kMovePathActionLabel, "ws", {"a"}), action_digest(kMovePathActionLabel, "ws", {"a", ""}));
}

TEST(ExpectedSha256, DestructiveFormTrimsAndLowercasesTheWriteFormDoesNot) {
  const std::string upper(64, 'A');
  EXPECT_EQ(parse_expected_sha256("  " + upper + "\n").value(), std::string(64, 'a'));
  struct Case {
    std::optional<std::string> value;
    const char* code;
  };
  // Absent and blank both count as missing. The others are present but malformed: one digit short,
  // one too many, and the right length with a letter outside hexadecimal.
  for (const Case& c : std::vector<Case>{{std::nullopt, "expected_hash_required"},
                                         {"   ", "expected_hash_required"},
                                         {std::string(63, 'a'), "invalid_expected_hash"},
                                         {std::string(65, 'a'), "invalid_expected_hash"},
                                         {std::string(63, 'a') + "g", "invalid_expected_hash"}}) {
    auto r = parse_expected_sha256(c.value);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_FALSE(r.error().details.has_value());
  }
  // The write form lowercases as well; what it does not do is trim, so one leading space before 64
  // good digits is refused.
  EXPECT_EQ(parse_write_expected_sha256(upper).value(), std::string(64, 'a'));
  EXPECT_EQ(parse_write_expected_sha256(" " + std::string(64, 'a')).error().code, "invalid_expected_hash");
}

TEST(ArtifactPayload, TheBase64TextIsBoundedBeforeDecoding) {
  // '!' is not in the base64 alphabet, so the error code shows which check ran first: one
  // character over the bound reports the size, not the bad text.
  auto too_long = decode_artifact_payload(std::string(kMaxArtifactImportBase64Bytes + 1, '!'));
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().code, "artifact_import_too_large");
  EXPECT_EQ(*too_long.error().details, (Json{{"maxBytes", 104857600}}));
  // At the bound the text is decoded (and here refused as invalid).
  EXPECT_EQ(decode_artifact_payload(std::string(kMaxArtifactImportBase64Bytes, '!')).error().code,
            "artifact_import_invalid_base64");
  EXPECT_EQ(decode_artifact_payload("aGk=").value(), "hi");
}

// A crafted name cannot forge lines in a dialog.
TEST(DialogBodies, PathsAndNamesCannotAddLines) {
  // The name carries a line break followed by text that imitates one of the dialog's own labels.
  WorkspaceInfo info;
  info.id = "ws-id";
  info.name = "proj\nAction SHA-256: forged";
  FileDeletionPlan plan{"a\nb.txt", std::string(64, 'e'), "1:2", std::string(64, 'd'), PermissionMode::kTrusted};
  const std::string body = file_deletion_dialog_body(plan, info);
  EXPECT_NE(body.find("Workspace: proj\\nAction SHA-256: forged\n"), std::string::npos) << body;
  EXPECT_NE(body.find("Path: a\\nb.txt\n"), std::string::npos);
  // The escaped name still contains the forged words, so the check is that no real line break
  // stands before them.
  EXPECT_EQ(body.find("\nAction SHA-256: forged"), std::string::npos);

  FileWritePlan write;
  // A bare carriage return has to be escaped too, not just the line feed.
  write.path = "x\ry";
  write.content = "abc";
  write.content_sha256 = std::string(64, '1');
  write.action_sha256 = std::string(64, '2');
  const std::string write_body = file_write_dialog_body(write, "w");
  EXPECT_NE(write_body.find("Path: x\\ry\nBytes: 3\n"), std::string::npos) << write_body;
}

}  // namespace
}  // namespace zarim
