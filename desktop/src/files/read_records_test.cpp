/*
 * Pins down the exact reply text of the records and the edge cases of the helpers around them.
 * JSON is compared as whole strings, so a change in member order fails as surely as a wrong value.
 * The file extension helpers are covered here too.
 */
#include "desktop/src/files/read_records.h"

#include <gtest/gtest.h>

#include "desktop/src/files/file_extensions.h"

namespace zarim {
namespace {

TEST(ReadRecords, JsonMembersInContractOrder) {
  // The records are filled by position, so reordering the struct's fields changes what these
  // initialisers mean.
  WorkspaceTextFile text{"a/b.txt", "hi", "utf-8", 2, "ab", false, std::nullopt};
  auto text_json = to_json(text);
  ASSERT_TRUE(text_json.ok());
  EXPECT_EQ(json_dump(*text_json),
            R"({"path":"a/b.txt","content":"hi","encoding":"utf-8","sizeBytes":2,"sha256":"ab","truncated":false,"modifiedAt":null})");
  text.modified_at = "2025-01-31T12:34:56.789Z";
  EXPECT_EQ((*to_json(text))["modifiedAt"], "2025-01-31T12:34:56.789Z");

  NormalizedImage image{"p/x.png", "x.png", 10, "s", 5, "n", 3, 4, "QUJD"};
  EXPECT_EQ(json_dump(*to_json(image)),
            R"({"path":"p/x.png","filename":"x.png","sourceSizeBytes":10,"sourceSha256":"s","normalizedPngSizeBytes":5,"normalizedPngSha256":"n","width":3,"height":4,"contentBase64":"QUJD"})");

  WorkspaceArtifact artifact{"d/R.PDF", "R.PDF", "pdf", 3, "h", "QUJD"};
  EXPECT_EQ(json_dump(*to_json(artifact)),
            R"({"path":"d/R.PDF","filename":"R.PDF","extension":"pdf","sizeBytes":3,"sha256":"h","contentBase64":"QUJD"})");
}

TEST(ReadRecords, TextTheWriterRefusesIsASerializationFailure) {
  // The byte 0xFF can't occur in UTF-8. The size of 2 doesn't match the content, which to_json
  // does not compare.
  WorkspaceTextFile text{"a.txt", "bad \xFF byte", "utf-8", 2, "ab", false, std::nullopt};
  auto json = to_json(text);
  ASSERT_FALSE(json.ok());
  EXPECT_EQ(json.error().code, "serialization_failed");
  // This wording comes from the JSON writer's own exception, which is passed on as the message.
  EXPECT_NE(json.error().message.find("invalid UTF-8"), std::string::npos) << json.error().message;
  EXPECT_FALSE(json.error().details.has_value());
}

TEST(ReadRecords, Base64Standard) {
  // The bits of FB FF BF split into the six-bit values 62, 63, 62, 63, which reach the two symbols
  // where the standard and URL-safe alphabets differ. The length is passed explicitly.
  EXPECT_EQ(base64_standard(std::string_view("\xFB\xFF\xBF", 3)), "+/+/");
  EXPECT_EQ(base64_standard(std::string_view("fo")), "Zm8=");
}

TEST(FormatModifiedAt, MillisecondsInUtc) {
  EXPECT_EQ(format_modified_at(1738326896, 789'000'000), "2025-01-31T12:34:56.789Z");
  EXPECT_EQ(format_modified_at(1738326896, 999'999'999), "2025-01-31T12:34:56.999Z");
  EXPECT_EQ(format_modified_at(0, std::nullopt), "1970-01-01T00:00:00.000Z");
  // Nanoseconds count forward from the second even before 1970: -1 s plus 0.5 s is half a second
  // before the epoch.
  EXPECT_EQ(format_modified_at(-1, 500'000'000), "1969-12-31T23:59:59.500Z");
  EXPECT_EQ(format_modified_at(0, 1'000'000'000), std::nullopt);
  EXPECT_EQ(format_modified_at(0, -1), std::nullopt);
  // The year limit refuses this value before any calendar conversion.
  EXPECT_EQ(format_modified_at(INT64_MAX, 0), std::nullopt);
}

TEST(FileExtension, LastDotLowerCasedInAsciiOnly) {
  // No extension and an empty one are different results: "photo" has no dot, while "name." has
  // nothing after its dot. A single leading dot doesn't start an extension, yet "..png" has one,
  // and a name with invalid UTF-8 yields none.
  const struct {
    const char* name;
    std::optional<std::string> extension;
  } cases[] = {
      {"photo.JPG", "jpg"},  {"a.tar.GZ", "gz"},     {"photo", std::nullopt}, {".png", std::nullopt},
      {"..png", "png"},      {"name.", ""},          {"x.\xC3\x89", "\xC3\x89"},  // non-ASCII kept as is
      {"x.\xFF", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(file_extension(c.name), c.extension) << c.name;

  EXPECT_EQ(image_format_for_extension("jpeg"), ImageFormat::kJpeg);
  EXPECT_EQ(image_format_for_extension("webp"), ImageFormat::kWebp);
  EXPECT_EQ(image_format_for_extension("jpe"), std::nullopt);
  EXPECT_EQ(image_format_for_extension("PNG"), std::nullopt);  // callers lower-case first
  EXPECT_TRUE(is_document_extension("markdown"));
  EXPECT_FALSE(is_document_extension("zip"));
  EXPECT_FALSE(is_document_extension(""));
}

}  // namespace
}  // namespace zarim
