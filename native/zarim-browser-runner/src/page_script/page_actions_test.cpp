// The host's reading of a capture, apart from any page: the bounds and codes
// of what a hostile page may answer.

#include "native/zarim-browser-runner/src/page_script/page_actions.h"

#include <gtest/gtest.h>

namespace zarim::runner {
namespace {

// The port is part of the origin, so the cases below need only change 5173 to 5174 to name a
// foreign page.
const HostOrigins kOrigins = make_host_origins("http://127.0.0.1:5173", 5173);
constexpr std::string_view kSnapshotId = "browser-snapshot-0123456789abcdef0123456789abcdef";

// The id ends in 28 zeros and four digits, 32 characters in all: i = 0 ends in 1000 and i = 800 in
// 1800. `extra` goes in just before the closing brace, so it must bring its own leading comma.
std::string node_json(int i, std::string_view input_kind = "none", std::string_view extra = "") {
  return R"({"nodeId":"browser-node-)" + std::string(28, '0') + std::to_string(1000 + i) +
         R"(","tag":"button","role":"button","name":"","text":"b","depth":2,"visible":true,"enabled":true,)"
         R"("interactive":true,"inputKind":")" +
         std::string(input_kind) + "\"" + std::string(extra) + "}";
}

// A non-empty `last` takes the place of the final node. With count 2 and node_json(0) as `last`,
// both nodes carry the same id, which is how the duplicate case is made.
std::string capture_json(int count, std::string_view url = "http://127.0.0.1:5173", std::string last = "") {
  std::string out = R"({"title":"t","url":")" + std::string(url) + R"(","nodes":[)";
  for (int i = 0; i < count; ++i) {
    if (i != 0) out += ',';
    out += (i + 1 == count && !last.empty()) ? last : node_json(i);
  }
  return out + "]}";
}

// Folds a successful projection into kOk, so that one comparison covers success and failure.
BrowserErrorCode code_of(std::string_view json) {
  auto r = snapshot_from_capture(json, kSnapshotId, kOrigins);
  return std::holds_alternative<BrowserErrorCode>(r) ? std::get<BrowserErrorCode>(r) : BrowserErrorCode::kOk;
}

TEST(SnapshotFromCapture, EightHundredNodesPassAndOneMoreIsTooLarge) {
  auto r = snapshot_from_capture(capture_json(800), kSnapshotId, kOrigins);
  ASSERT_TRUE(std::holds_alternative<ProjectedSnapshot>(r));
  const auto& p = std::get<ProjectedSnapshot>(r);
  // The URL in this capture has no path, and the projection still reports the root.
  EXPECT_EQ(p.projection.path, "/");
  EXPECT_EQ(p.projection.nodes.size(), 800u);
  EXPECT_EQ(p.targets.size(), 800u);
  EXPECT_EQ(code_of(capture_json(801)), BrowserErrorCode::kFrameTooLarge);
}

TEST(SnapshotFromCapture, EachBadAnswerHasItsCode) {
  struct Case {
    const char* what;
    std::string json;
    BrowserErrorCode code;
  };
  // The oversized case pads a valid record with trailing spaces, which JSON permits, so its size
  // is the only thing wrong with it. The last two cases parse as snapshot records and are turned
  // down by the projection, hence kRequestInvalid.
  const Case cases[] = {
      {"empty text (the script threw)", "", BrowserErrorCode::kFrameTooLarge},
      {"over 2 MiB", capture_json(1) + std::string(2097152, ' '), BrowserErrorCode::kFrameTooLarge},
      {"no page API", "null", BrowserErrorCode::kSerializationFailed},
      {"an undeclared member", capture_json(2, "http://127.0.0.1:5173", node_json(1, "none", R"(,"x":1)")),
       BrowserErrorCode::kSerializationFailed},
      {"inputKind email", capture_json(2, "http://127.0.0.1:5173", node_json(1, "email")),
       BrowserErrorCode::kSerializationFailed},
      {"another origin", capture_json(1, "http://127.0.0.1:5174/"), BrowserErrorCode::kRequestInvalid},
      {"a node id twice", capture_json(2, "http://127.0.0.1:5173", node_json(0)), BrowserErrorCode::kRequestInvalid},
  };
  for (const auto& c : cases) EXPECT_EQ(code_of(c.json), c.code) << c.what;
}

TEST(PageActions, NothingRunsWithoutAView) {
  auto capture = capture_page_snapshot(nullptr, "b", kSnapshotId, kOrigins);
  EXPECT_EQ(std::get<BrowserErrorCode>(capture), BrowserErrorCode::kInvalidTransition);
  EXPECT_EQ(perform_page_action(nullptr, "b", kSnapshotId, "n", {"button", "button", "", false}, std::nullopt),
            BrowserErrorCode::kInvalidTransition);
  // A fill on a target that takes no text is refused before the page.
  EXPECT_EQ(perform_page_action(nullptr, "b", kSnapshotId, "n", {"button", "button", "", false}, "x"),
            BrowserErrorCode::kInvalidTransition);
  // The lone byte 0xff is not valid UTF-8. The view is null here too, so this code, and not
  // kInvalidTransition, shows that the call is encoded before the view is looked at.
  EXPECT_EQ(perform_page_action(nullptr, "b", "\xff", "n", {"input", "input", "", true}, "x"),
            BrowserErrorCode::kSerializationFailed);
}

}  // namespace
}  // namespace zarim::runner
