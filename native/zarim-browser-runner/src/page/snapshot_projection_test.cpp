#include "native/zarim-browser-runner/src/page/snapshot_projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarim::runner {
namespace {

const HostOrigins kSnapshotOrigins = make_host_origins("http://127.0.0.1:5173", 5173);
constexpr char kSnapshotId[] = "browser-snapshot-0123456789abcdef0123456789abcdef";

std::string node_id(int i) {
  char text[40];
  std::snprintf(text, sizeof text, "browser-node-%08d", i);
  return text;
}

HostNode text_node(std::string text = "t") {
  HostNode n;
  n.tag = "p";
  n.role = "paragraph";
  n.text = std::move(text);
  n.depth = 1;
  n.visible = true;
  n.enabled = true;
  return n;
}

HostNode control(int id, InputKind kind = InputKind::kNone, std::uint16_t depth = 2) {
  HostNode n;
  n.node_id = node_id(id);
  n.tag = kind == InputKind::kNone ? "button" : "input";
  n.role = kind == InputKind::kNone ? "button" : "textbox";
  n.name = "c" + std::to_string(id);
  n.depth = depth;
  n.visible = true;
  n.enabled = true;
  n.interactive = true;
  n.input_kind = kind;
  return n;
}

ProjectedSnapshot project(const std::vector<HostNode>& nodes, std::string_view url = "http://127.0.0.1:5173",
                          std::string_view title = "Title") {
  auto result = project_snapshot(title, url, nodes, kSnapshotId, kSnapshotOrigins, candidate_targets(nodes));
  if (!std::holds_alternative<ProjectedSnapshot>(result))
    ADD_FAILURE() << "code " << static_cast<int>(std::get<BrowserErrorCode>(result));
  return std::holds_alternative<ProjectedSnapshot>(result) ? std::get<ProjectedSnapshot>(result)
                                                           : ProjectedSnapshot{};
}

BrowserErrorCode code_of(const std::variant<ProjectedSnapshot, BrowserErrorCode>& result) {
  return std::holds_alternative<BrowserErrorCode>(result) ? std::get<BrowserErrorCode>(result)
                                                          : BrowserErrorCode::kOk;
}

TEST(CandidateTargets, OnlyVisibleShallowEnabledInteractiveTextOrPlainNodes) {
  HostNode hidden = control(3);
  hidden.visible = false;
  HostNode disabled = control(4);
  disabled.enabled = false;
  HostNode no_id = control(5);
  no_id.node_id.reset();
  const std::vector<HostNode> nodes = {control(1, InputKind::kNone, 32), control(2, InputKind::kNone, 33), hidden,
                                       disabled, no_id, control(6, InputKind::kPassword),
                                       control(7, InputKind::kFile), control(8, InputKind::kText), text_node()};
  const auto candidates = candidate_targets(nodes);
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0], (CandidateTarget{node_id(1), {"button", "button", "c1", false}}));
  EXPECT_EQ(candidates[1], (CandidateTarget{node_id(8), {"input", "textbox", "c8", true}}));
}

TEST(ProjectSnapshot, ProjectsInOrderWithTargetsAndCounters) {
  HostNode hidden_password = control(9, InputKind::kPassword);
  hidden_password.visible = false;
  HostNode hidden_text = control(10, InputKind::kText);
  hidden_text.visible = false;
  const std::vector<HostNode> nodes = {text_node("hello"), control(1), hidden_password, hidden_text,
                                       control(2, InputKind::kText), control(3, InputKind::kNone, 33)};
  const ProjectedSnapshot out = project(nodes);
  const auto& p = out.projection;
  EXPECT_EQ(p.snapshot_id, kSnapshotId);
  EXPECT_EQ(p.path, "/");
  EXPECT_EQ(p.title, "Title");
  ASSERT_EQ(p.nodes.size(), 3u);
  EXPECT_FALSE(p.nodes[0].node_id.has_value());
  EXPECT_EQ(p.nodes[1].node_id, node_id(1));
  EXPECT_EQ(p.nodes[2].node_id, node_id(2));
  EXPECT_EQ(p.omitted_password_or_file_nodes, 1u) << "a hidden password counts as a password";
  EXPECT_EQ(p.omitted_hidden_or_deep_nodes, 2u);
  EXPECT_FALSE(p.truncated);
  EXPECT_TRUE(p.diagnostics.empty() && p.failed_requests.empty());
  const std::uint64_t expected = 1 + 5 + (9 + 5) + (6 + 2 + node_id(1).size()) + (7 + 2 + node_id(2).size());
  EXPECT_EQ(p.total_utf8_bytes, expected);
  ASSERT_EQ(out.targets.size(), 2u);
  EXPECT_TRUE(out.targets.at(node_id(2)).fillable);
  EXPECT_FALSE(out.targets.at(node_id(1)).fillable);
}

TEST(ProjectSnapshot, TitleAndTextsAreRedactedAndCutOnCharacterBoundaries) {
  std::string title;
  for (int i = 0; i < 512; ++i) title += "\xc3\xa9";  // 1024 bytes
  EXPECT_EQ(project({}, "http://127.0.0.1:5173/a?b", title).projection.title, title.substr(0, 512));
  EXPECT_EQ(project({}, "http://127.0.0.1:5173/", "see access_token=abc").projection.title, "[REDACTED_SECRET]");
  EXPECT_EQ(redact_and_truncate("ab\xe2\x82\xac", 4), "ab");
  EXPECT_EQ(redact_and_truncate("plain", 5), "plain");
}

TEST(ProjectSnapshot, TheByteBudgetStopsTheProjection) {
  // Path "/" and an empty title: 1 byte. 130 nodes of 4000 bytes and one of
  // 3999 bring the total to 524,000; a node of 300 more is not projected.
  std::vector<HostNode> nodes;
  for (int i = 0; i < 131; ++i) {
    HostNode n = text_node(std::string(2000 - (i == 130 ? 1 : 0), 't'));
    n.role = "";
    n.name = std::string(2000, 'n');
    nodes.push_back(n);
  }
  HostNode big = text_node(std::string(300, 'x'));
  big.role = "";
  nodes.push_back(big);
  HostNode hidden = text_node();
  hidden.visible = false;
  nodes.push_back(hidden);
  const auto& p = project(nodes, "http://127.0.0.1:5173", "").projection;
  EXPECT_EQ(p.nodes.size(), 131u);
  EXPECT_EQ(p.total_utf8_bytes, 524000u);
  EXPECT_TRUE(p.truncated);
  EXPECT_EQ(p.omitted_hidden_or_deep_nodes, 0u) << "nodes after the stop are not counted";
}

TEST(ProjectSnapshot, AtMostTwoThousandNodes) {
  std::vector<HostNode> nodes(2001, text_node("x"));
  for (auto& n : nodes) n.role = "";
  const auto& p = project(nodes).projection;
  EXPECT_EQ(p.nodes.size(), 2000u);
  EXPECT_TRUE(p.truncated);
}

TEST(ProjectSnapshot, TargetsOfNodesLeftOutAreNotKept) {
  std::vector<HostNode> nodes;
  HostNode filler = text_node(std::string(2048, 't'));
  filler.name = std::string(2048, 'n');
  filler.role = "";
  for (int i = 0; i < 127; ++i) nodes.push_back(filler);
  filler.name = std::string(700, 'n');
  nodes.push_back(filler);  // 522,946 bytes so far
  nodes.push_back(control(1));
  HostNode big_control = control(2);
  big_control.name = std::string(2048, 'n');
  nodes.push_back(big_control);
  const ProjectedSnapshot out = project(nodes);
  EXPECT_TRUE(out.projection.truncated);
  EXPECT_EQ(out.targets.count(node_id(1)), 1u);
  EXPECT_EQ(out.targets.count(node_id(2)), 0u);
}

TEST(ProjectSnapshot, FailuresAndTheirCodes) {
  const std::vector<HostNode> one = {control(1)};
  const auto candidates = candidate_targets(one);
  EXPECT_EQ(code_of(project_snapshot("", "http://127.0.0.1:5173/", one, "short", kSnapshotOrigins, candidates)),
            BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(code_of(project_snapshot("", "http://localhost:5173/", one, kSnapshotId, kSnapshotOrigins, candidates)),
            BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(code_of(project_snapshot("", "http://127.0.0.1:5173/" + std::string(2048, 'p'), one, kSnapshotId,
                                     kSnapshotOrigins, candidates)),
            BrowserErrorCode::kRequestInvalid);
  EXPECT_EQ(code_of(project_snapshot("", "http://127.0.0.1:5173/", one, kSnapshotId, kSnapshotOrigins, {})),
            BrowserErrorCode::kInvalidTransition) << "a candidate missing";
  const std::vector<HostNode> twice = {control(1), control(1)};
  EXPECT_EQ(code_of(project_snapshot("", "http://127.0.0.1:5173/", twice, kSnapshotId, kSnapshotOrigins,
                                     candidate_targets(twice))),
            BrowserErrorCode::kRequestInvalid);
  std::deque<CandidateTarget> bad_id = {{"x", {}}};
  EXPECT_EQ(code_of(project_snapshot("", "http://127.0.0.1:5173/", one, kSnapshotId, kSnapshotOrigins, bad_id)),
            BrowserErrorCode::kRequestInvalid);
}

}  // namespace
}  // namespace zarim::runner
