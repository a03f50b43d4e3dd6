#include "desktop/src/lib/json.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(JsonParse, KeepsDuplicatesInOrder) {
  auto v = json_parse_keeping_duplicates(R"({"a":1,"b":{"x":1,"x":2},"a":3})");
  ASSERT_TRUE(v);
  const auto& members = *v->get_ptr<const Json::object_t*>();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members.begin()->first, "a");
  EXPECT_EQ((members.begin() + 2)->first, "a");
  EXPECT_EQ((*v)["a"], 1);  // lookups see the first
  EXPECT_EQ((*v)["b"].get_ptr<const Json::object_t*>()->size(), 2u);
}

TEST(JsonParse, ReportsSyntaxErrors) {
  JsonParseFailure f;
  EXPECT_FALSE(json_parse_keeping_duplicates("{\"a\":", &f));
  EXPECT_FALSE(f.reason.empty());
  EXPECT_FALSE(json_parse_keeping_duplicates("{} trailing"));
}

TEST(JsonDump, KeepsWriteOrderAndNeverThrows) {
  Json o = Json::object();
  o["zeta"] = 1;
  o["alpha"] = 2;
  EXPECT_EQ(json_dump(o), R"({"zeta":1,"alpha":2})");
  EXPECT_NO_THROW(json_dump(Json(std::string("bad \xff utf8"))));
}

TEST(CanonicalJson, SortsKeysAtEveryLevel) {
  auto v = json_parse_keeping_duplicates(R"({"b":[{"z":1,"a":2}],"a":"é","aa":null})");
  ASSERT_TRUE(v);
  EXPECT_EQ(canonical_json(*v), R"({"a":"é","aa":null,"b":[{"a":2,"z":1}]})");
}

}  // namespace
}  // namespace zarim
