/*
 * Checks the record decoder through a small sample record with one required and two optional
 * fields, and then the rejection texts. decode_sample follows the usual pattern of a record
 * decoder: read every field, then ask finish() once. Inputs are JSON texts, and refusals are
 * compared by their exact wording, so a change to a message shows up here.
 */
#include "desktop/src/api/request_decoder.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

struct Sample {
  std::string workspace_id;
  std::optional<std::uint32_t> limit;
  std::optional<bool> flag;
};

// The default policy is the strict one, which also accepts the array form; a test passes its own
// to loosen or restrict it.
std::optional<Sample> decode_sample(const Json& v, std::string& reason, DecodePolicy policy = {}) {
  RecordDecoder d(v, "SampleRequest", {"workspaceId", "limit", "flag"}, policy);
  Sample s;
  s.workspace_id = d.required_string("workspaceId");
  s.limit = d.optional_uint<std::uint32_t>("limit");
  s.flag = d.optional_bool("flag");
  if (auto r = d.finish()) {
    reason = *r;
    return std::nullopt;
  }
  return s;
}

// Uses the reader that keeps duplicates, since otherwise the decoder could not see a repeated key.
// The result is dereferenced unchecked, so the text must be valid JSON.
Json parse(const char* text) { return *json_parse_keeping_duplicates(text); }

TEST(RecordDecoder, Refusals) {
  // Rows worth noting: 1.0 is refused because it is stored as a float although it is whole,
  // 4294967296 is one above the u32 maximum, and an empty array has an accepted shape but lacks
  // the first field.
  const std::pair<const char*, const char*> rows[] = {
      {R"({})", "missing field `workspaceId`"},
      {R"({"workspaceId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"workspaceId":null})", "invalid type: null, expected a string"},
      {R"({"workspaceId":"w","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"workspaceId":"w","limit":1.5})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"workspaceId":"w","limit":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"workspaceId":"w","limit":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"workspaceId":"w","limit":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"workspaceId":"w","flag":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"workspaceId":"w","extra":1})", "unknown field `extra`, expected one of `workspaceId`, `limit`, `flag`"},
      {R"({"workspaceId":"w","workspaceId":"v"})", "duplicate field `workspaceId`"},
      {R"("w")", "invalid type: string \"w\", expected struct SampleRequest"},
      {R"(["w",1,true,4])", "invalid length 4, expected struct SampleRequest with 3 elements"},
      {R"([])", "missing field `workspaceId`"},
  };
  for (auto [input, reason] : rows) {
    // A fresh string for each row keeps an earlier reason from hiding a missing one.
    std::string got;
    EXPECT_FALSE(decode_sample(parse(input), got)) << input;
    EXPECT_EQ(got, reason) << input;
  }
}

TEST(RecordDecoder, AcceptsAndDefaults) {
  std::string reason;
  auto s = decode_sample(parse(R"({"workspaceId":"w","limit":null})"), reason);
  ASSERT_TRUE(s) << reason;
  EXPECT_EQ(s->workspace_id, "w");
  EXPECT_FALSE(s->limit);
  // Two elements for three fields: the values go to workspaceId and limit by position, and flag is
  // left absent.
  auto arr = decode_sample(parse(R"(["w",7])"), reason);
  ASSERT_TRUE(arr) << reason;
  EXPECT_EQ(arr->limit, 7u);
}

TEST(RecordDecoder, PoliciesCanIgnoreUnknownAndDuplicates) {
  DecodePolicy lenient{.refuse_unknown = false, .refuse_duplicates = false, .accept_array_form = false};
  std::string reason;
  auto s = decode_sample(parse(R"({"workspaceId":"first","workspaceId":"second","x":1})"), reason, lenient);
  ASSERT_TRUE(s) << reason;
  // With duplicates allowed, the first occurrence wins and the later one is dropped.
  EXPECT_EQ(s->workspace_id, "first");
  // The content would fit the record, so the refusal comes from the policy alone.
  EXPECT_FALSE(decode_sample(parse(R"(["w"])"), reason, lenient));
  EXPECT_EQ(reason, "invalid type: sequence, expected struct SampleRequest");
}

TEST(ShellTexts, MissingAndInvalid) {
  EXPECT_EQ(missing_request_text("close_workspace"),
            "invalid args `request` for command `close_workspace`: command close_workspace missing required key request");
  EXPECT_EQ(invalid_request_text("x", "missing field `y`"), "invalid args `request` for command `x`: missing field `y`");
}

}  // namespace
}  // namespace zarim
