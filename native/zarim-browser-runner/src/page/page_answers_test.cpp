#include "native/zarim-browser-runner/src/page/page_answers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zarim::runner {
namespace {

constexpr auto kRefused = BrowserErrorCode::kSerializationFailed;

const char kNode[] =
    R"({"nodeId":"browser-node-0000000001","tag":"button","role":"button","name":"Go","text":"Go",)"
    R"("depth":3,"visible":true,"enabled":true,"interactive":true,"inputKind":"none"})";

std::string capture_with(const std::string& node) {
  return R"({"title":"T","url":"http://127.0.0.1:5173/","nodes":[)" + node + "]}";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(PageAnswers, ACaptureReadsInBothRecordForms) {
  const auto read = parse_host_snapshot(capture_with(kNode));
  ASSERT_TRUE(std::holds_alternative<HostSnapshot>(read));
  const HostSnapshot& snapshot = std::get<HostSnapshot>(read);
  EXPECT_EQ(snapshot.title, "T");
  ASSERT_EQ(snapshot.nodes.size(), 1u);
  EXPECT_EQ(snapshot.nodes[0].node_id, "browser-node-0000000001");
  EXPECT_EQ(snapshot.nodes[0].depth, 3);
  EXPECT_EQ(snapshot.nodes[0].input_kind, InputKind::kNone);

  const auto as_arrays = parse_host_snapshot(
      R"(["T","http://127.0.0.1:5173/",[[null,"input","textbox","","",65535,false,true,true,"text"]]])");
  ASSERT_TRUE(std::holds_alternative<HostSnapshot>(as_arrays));
  const HostNode& node = std::get<HostSnapshot>(as_arrays).nodes[0];
  EXPECT_FALSE(node.node_id.has_value());
  EXPECT_EQ(node.depth, 65535);
  EXPECT_EQ(node.input_kind, InputKind::kText);
}

TEST(PageAnswers, EveryDeviationFromTheCaptureShapeIsRefused) {
  const std::string node = kNode;
  const std::string cases[] = {
      "null",
      "",
      "[]",
      R"({"title":"T","url":"u"})",
      R"({"title":"T","url":"u","nodes":[],"extra":1})",
      R"({"title":"T","title":"T","url":"u","nodes":[]})",
      R"(["T","u"])",
      R"({"title":1,"url":"u","nodes":[]})",
      capture_with(replaced(node, R"("inputKind":"none")", R"("inputKind":"email")")),
      capture_with(replaced(node, R"("depth":3)", R"("depth":-1)")),
      capture_with(replaced(node, R"("depth":3)", R"("depth":1.5)")),
      capture_with(replaced(node, R"("depth":3)", R"("depth":65536)")),
      capture_with(replaced(node, R"("visible":true)", R"("visible":1)")),
      capture_with(replaced(node, R"("nodeId":"browser-node-0000000001")", R"("nodeId":7)")),
      capture_with(replaced(node, R"("tag":"button",)", "")),
      capture_with(replaced(node, R"("tag":"button",)", R"("tag":"button","tag":"a",)")),
      capture_with(replaced(node, R"("tag":"button",)", R"("tag":"button","href":"x",)")),
      capture_with(R"([null,"a","b","c","d",1,true,true,true])"),
      capture_with(node) + "x",
      std::string(200, '[') + std::string(200, ']'),
  };
  for (const std::string& text : cases) {
    const auto read = parse_host_snapshot(text);
    ASSERT_TRUE(std::holds_alternative<BrowserErrorCode>(read)) << text;
    EXPECT_EQ(std::get<BrowserErrorCode>(read), kRefused) << text;
  }
}

TEST(PageAnswers, RectanglesAreAnArrayOfFourNumbers) {
  const auto read = parse_redaction_rects(R"([{"left":10,"top":10.5,"right":20,"bottom":20},[-50,0,1e3,2]])");
  ASSERT_TRUE(std::holds_alternative<std::vector<HostRect>>(read));
  const auto& rects = std::get<std::vector<HostRect>>(read);
  ASSERT_EQ(rects.size(), 2u);
  EXPECT_EQ(rects[0].top, 10.5);
  EXPECT_EQ(rects[1].left, -50);
  EXPECT_EQ(rects[1].right, 1000);
  EXPECT_TRUE(std::holds_alternative<std::vector<HostRect>>(parse_redaction_rects("[]")));
  for (const char* text : {"null", "{}", R"([{"left":1,"top":1,"right":2}])", R"([[1,2,3]])",
                           R"([{"left":1,"top":1,"right":2,"bottom":null}])",
                           R"([{"left":1,"top":1,"right":2,"bottom":3,"z":0}])",
                           R"([{"left":1,"left":1,"top":1,"right":2,"bottom":3}])", R"([["1",2,3,4]])"}) {
    const auto refused = parse_redaction_rects(text);
    ASSERT_TRUE(std::holds_alternative<BrowserErrorCode>(refused)) << text;
    EXPECT_EQ(std::get<BrowserErrorCode>(refused), kRefused);
  }
}

TEST(PageAnswers, AnActResultIsABareBoolean) {
  EXPECT_EQ(std::get<bool>(parse_act_result("true")), true);
  EXPECT_EQ(std::get<bool>(parse_act_result(" \t\r\nfalse\n")), false);
  for (const char* text : {"", " ", "1", "\"true\"", "True", "true false", "null", "truex", "\vtrue", "[true]"})
    EXPECT_EQ(std::get<BrowserErrorCode>(parse_act_result(text)), kRefused) << text;
}

// The fuzz targets' seeds and any crasher they found replay here.
TEST(PageAnswers, FuzzCorpusReplays) {
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(fs::path(ZARIM_RUNNER_PAGE_TESTDATA) / "fuzz")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string data{std::istreambuf_iterator<char>(in), {}};
    parse_host_snapshot(data);
    parse_redaction_rects(data);
    parse_act_result(data);
  }
}

}  // namespace
}  // namespace zarim::runner
