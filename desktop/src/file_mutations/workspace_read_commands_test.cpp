// read_workspace_file, read_workspace_artifact and read_workspace_image
// through the IPC driver: replies, audit events and request decoding.

#include "desktop/src/file_mutations/testing/mutation_fixture.h"
#include "desktop/src/files/testing/image_fixtures.h"

namespace zarim {
namespace {

using testing::FileMutationTest;
using testing::Reply;

class WorkspaceReadTest : public FileMutationTest {};

TEST_F(WorkspaceReadTest, TextReadsAreBoundedAndAudited) {
  put("src/a.txt", "hello world");
  // A maxBytes of 0 still returns one byte, so the limit has a floor of one. The extra field shows
  // that this command ignores unknown fields.
  Reply r = call("read_workspace_file", Json{{"workspaceId", workspace_id_}, {"path", "src/a.txt"},
                                             {"maxBytes", 0}, {"extra", true}});
  ASSERT_TRUE(r.ok) << r.line;
  const Json& data = r.value["data"];
  EXPECT_EQ(data["content"], "h");
  EXPECT_EQ(data["truncated"], true);
  // Size and digest describe the whole 11-byte file although only "h" is returned, so a caller can
  // identify the file from a truncated read.
  EXPECT_EQ(data["sizeBytes"], 11);
  EXPECT_EQ(data["sha256"], sha256_hex(std::string("hello world")));
  EXPECT_EQ(r.value["audit"]["action"], "read_workspace_file");
  EXPECT_EQ(r.value["audit"]["resource"], "src/a.txt");
  EXPECT_EQ(details_of(r.value["audit"]), (Json{{"bytes", 11}, {"truncated", true}}));

  // A null maxBytes counts as not given, so all 11 bytes come back. The leading space in the path
  // does not stop the file from being found.
  Reply null_max = call("read_workspace_file", Json{{"workspaceId", workspace_id_}, {"path", " src/a.txt"}, {"maxBytes", nullptr}});
  ASSERT_TRUE(null_max.ok) << null_max.line;
  EXPECT_EQ(null_max.value["data"]["content"], "hello world");
  EXPECT_EQ(null_max.value["audit"]["resource"], " src/a.txt");  // kept as sent
  // An array fills the fields in their declared order, and the missing third element leaves
  // maxBytes unset.
  Reply positional = call("read_workspace_file", Json::array({workspace_id_, "src/a.txt"}));
  EXPECT_TRUE(positional.ok) << positional.line;
}

TEST_F(WorkspaceReadTest, FailuresOfTheReadAreAuditedLookupFailuresAreNot) {
  // The count is taken before the failed lookup, so the checks below can tell no new event from
  // exactly one.
  const std::size_t before = audit_count();
  Reply closed = call("read_workspace_file", Json{{"workspaceId", "not-open"}, {"path", "a.txt"}});
  ASSERT_FALSE(closed.ok);
  EXPECT_EQ(closed.value["code"], "workspace_not_open");
  EXPECT_EQ(audit_count(), before);

  Reply missing = call("read_workspace_file", Json{{"workspaceId", workspace_id_}, {"path", "missing.txt"}});
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.value["code"], "file_not_found");
  ASSERT_EQ(audit_count(), before + 1);
  AuditEvent event = last_audit();
  EXPECT_EQ(event.outcome, "error");
  EXPECT_EQ(event.details["code"], "file_not_found");

  // The previous event had "missing.txt" as its resource, so an empty resource here also proves
  // that the blank path was audited with an event of its own.
  Reply blank = call("read_workspace_file", Json{{"workspaceId", workspace_id_}, {"path", "   "}});
  ASSERT_FALSE(blank.ok);
  EXPECT_FALSE(last_audit().resource.has_value());
}

TEST_F(WorkspaceReadTest, ArtifactsComeWholeInBase64) {
  put("docs/report.PDF", "%PDF-1.4 tiny");
  Reply r = call("read_workspace_artifact", Json{{"workspaceId", workspace_id_}, {"path", "docs/report.PDF"}});
  ASSERT_TRUE(r.ok) << r.line;
  // The extension is reported in lower case although the file is named report.PDF.
  EXPECT_EQ(r.value["data"]["extension"], "pdf");
  // The 13 bytes encode to 20 characters: four full groups of three bytes, then one byte padded
  // with "==".
  EXPECT_EQ(r.value["data"]["contentBase64"], "JVBERi0xLjQgdGlueQ==");
  EXPECT_EQ(details_of(r.value["audit"]), (Json{{"bytes", 13}, {"extension", "pdf"}}));

  Reply unknown = call("read_workspace_artifact",
                       Json{{"workspaceId", workspace_id_}, {"path", "docs/report.PDF"}, {"maxBytes", 1}});
  ASSERT_FALSE(unknown.ok);
  // A request that fails to decode is rejected with a plain string, not with an object that has a
  // code, because it never reaches the read.
  EXPECT_TRUE(unknown.value.is_string());
  EXPECT_NE(unknown.value.get<std::string>().find("unknown field `maxBytes`"), std::string::npos);
  // This test never creates a.exe, so the code shows that the extension is judged before the file
  // is looked for; otherwise the answer would be file_not_found.
  Reply unsupported = call("read_workspace_artifact", Json{{"workspaceId", workspace_id_}, {"path", "a.exe"}});
  EXPECT_EQ(unsupported.value["code"], "artifact_format_unsupported");
}

TEST_F(WorkspaceReadTest, ImagesAreNormalisedToPng) {
  Bytes png = testing::make_png(testing::gradient_image(40, 30));
  put("img/p.png", std::string(png.begin(), png.end()));
  Reply r = call("read_workspace_image", Json{{"workspaceId", workspace_id_}, {"path", "img/p.png"}});
  ASSERT_TRUE(r.ok) << r.line.substr(0, 300);
  EXPECT_EQ(r.value["data"]["width"], 40);
  EXPECT_EQ(r.value["data"]["height"], 30);
  const Json details = details_of(r.value["audit"]);
  EXPECT_EQ(details["sourceBytes"], png.size());
  EXPECT_EQ(details["width"], 40);
  // The normalized size depends on the PNG encoder, so it is compared with the reply instead of a
  // fixed number. The source size is known from the bytes written above.
  EXPECT_EQ(details["normalizedBytes"], r.value["data"]["normalizedPngSizeBytes"]);

  // Unlike the text read, the image read refuses an unknown field.
  Reply extra = call("read_workspace_image", Json{{"workspaceId", workspace_id_}, {"path", "img/p.png"}, {"x", 1}});
  EXPECT_FALSE(extra.ok);
  // No a.txt exists in this test either, so the format is refused by name before any file is
  // opened.
  Reply text = call("read_workspace_image", Json{{"workspaceId", workspace_id_}, {"path", "a.txt"}});
  EXPECT_EQ(text.value["code"], "image_format_unsupported");
}

}  // namespace
}  // namespace zarim
