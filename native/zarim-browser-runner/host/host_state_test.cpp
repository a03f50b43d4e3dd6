/*
 * Checks the host state's own functions without sending a command: building a host, writing JSON
 * literals, recording a snapshot in a session and finding an action target. Members that a command
 * would normally set, such as the phase and the snapshot id, are set by hand.
 */
#include "native/zarim-browser-runner/host/host_state.h"

#include <gtest/gtest.h>

#include "native/zarim-browser-runner/host/page_work.h"
#include "native/zarim-browser-runner/host/testing/scripted_page.h"

namespace zarim::browser_runner {
namespace {

using browser_link::SessionPhase;

// A null page is accepted because init only stores it. The boundary name ends in 32 hex digits
// from 16 random bytes, so two hosts get different names.
TEST(RunnerHostState, InitRefusesGroupZeroAndStartsEmpty) {
  EXPECT_EQ(std::get<BrowserErrorCode>(init_host_state(nullptr, 0)), BrowserErrorCode::kRequestInvalid);
  auto made = init_host_state(nullptr, 42);
  ASSERT_TRUE(std::holds_alternative<RunnerHostState>(made));
  const auto& host = std::get<RunnerHostState>(made);
  EXPECT_TRUE(host.boundary_name.starts_with("__zarim_wk_boundary-"));
  EXPECT_EQ(host.boundary_name.size(), std::string("__zarim_wk_boundary-").size() + 32);
  EXPECT_FALSE(host.session);
  EXPECT_FALSE(host.origins);
  EXPECT_FALSE(host.navigation_flag->load());
  EXPECT_FALSE(host.page_ready->load());
  EXPECT_EQ(host.next_response_sequence, 2u);
  EXPECT_EQ(host.viewport_width, 0);
  auto other = init_host_state(nullptr, 42);
  EXPECT_NE(std::get<RunnerHostState>(other).boundary_name, host.boundary_name);
}

TEST(RunnerHostState, JsonStringLiterals) {
  EXPECT_EQ(std::get<std::string>(to_json_string("a\"b\tc\x1f")), "\"a\\\"b\\tc\\u001f\"");
  EXPECT_EQ(std::get<std::string>(to_json_string("Ж/")), "\"Ж/\"");
  EXPECT_EQ(std::get<BrowserErrorCode>(to_json_string("\xff")), BrowserErrorCode::kSerializationFailed);
}

browser_link::SnapshotProjection projection(std::vector<std::string> ids) {
  browser_link::SnapshotProjection p;
  p.snapshot_id = "browser-snapshot-0123456789";
  p.path = "/";
  p.total_utf8_bytes = 1;
  for (auto& id : ids) {
    browser_link::SnapshotNode node;
    node.role = "button";
    // Keeps the total equal to the text added: 6 bytes for "button" plus the id. With the path's 1
    // byte, two ids of 21 bytes give 1 + 27 + 27 = 55. The size has to be read before the id is
    // moved away.
    p.total_utf8_bytes += 6 + static_cast<std::uint32_t>(id.size());
    node.node_id = std::move(id);
    p.nodes.push_back(std::move(node));
  }
  return p;
}

TEST(RunnerHostState, RecordActiveSnapshot) {
  RunnerSession session;
  session.phase = SessionPhase::kReady;
  session.navigation_generation = 3;
  session.action_sequence = 2;
  // The set in record_active_snapshot would merge the two equal ids, so this refusal comes from
  // the contract validation before it.
  EXPECT_EQ(record_active_snapshot(session, projection({"node-0000000000000001", "node-0000000000000001"})),
            BrowserErrorCode::kRequestInvalid);
  EXPECT_FALSE(session.active_snapshot);
  session.phase = SessionPhase::kFailed;
  EXPECT_EQ(record_active_snapshot(session, projection({"node-0000000000000001"})),
            BrowserErrorCode::kInvalidTransition);
  session.phase = SessionPhase::kReady;
  ASSERT_EQ(record_active_snapshot(session, projection({"node-0000000000000002", "node-0000000000000001"})),
            BrowserErrorCode::kOk);
  ASSERT_TRUE(session.active_snapshot);
  // The snapshot is stamped with the session's counters at the time of recording, here 3 and 2.
  EXPECT_EQ(session.active_snapshot->navigation_generation, 3u);
  EXPECT_EQ(session.active_snapshot->action_sequence, 2u);
  EXPECT_EQ(session.active_snapshot->node_ids,
            (std::set<std::string>{"node-0000000000000001", "node-0000000000000002"}));
}

TEST(RunnerHostState, FindActionTargetNeedsAQuietReadyPage) {
  testing::ScriptedPageScript script;
  testing::ScriptedPageLog log;
  // The script and the log are declared first, so they outlive the page that is given their
  // addresses.
  auto made = init_host_state(std::make_unique<testing::ScriptedPage>(&script, &log), 42);
  auto& host = std::get<RunnerHostState>(made);
  const HostOrigins origins{"http://127.0.0.1:5173", 5173, "http://127.0.0.1:5173", "ws://127.0.0.1:5173"};
  // The scripted start gives the host a webview and a ready page, without which each lookup below
  // would be refused.
  ASSERT_EQ(host.page->start(host, origins, 1280, 800), BrowserErrorCode::kOk);
  host.host_snapshot_id = "browser-snapshot-0123456789";
  host.action_targets["node-0000000000000001"] = ActionTarget{"button", "button", "Go", false};
  EXPECT_EQ(std::get<ActionTarget>(find_action_target(host, "browser-snapshot-0123456789", "node-0000000000000001")).name,
            "Go");
  // This lookup and the next each get one id wrong, first the node and then the snapshot, so both
  // are shown to matter.
  EXPECT_TRUE(std::holds_alternative<BrowserErrorCode>(
      find_action_target(host, "browser-snapshot-0123456789", "node-0000000000000002")));
  EXPECT_TRUE(std::holds_alternative<BrowserErrorCode>(
      find_action_target(host, "browser-snapshot-9999999999", "node-0000000000000001")));
  // A navigation the page noticed, before any command took the flag.
  host.navigation_flag->store(true);
  EXPECT_EQ(std::get<BrowserErrorCode>(find_action_target(host, "browser-snapshot-0123456789", "node-0000000000000001")),
            BrowserErrorCode::kInvalidTransition);
  // Lowered again, so that the last refusal can come only from the page not being ready.
  host.navigation_flag->store(false);
  host.page_ready->store(false);
  EXPECT_TRUE(std::holds_alternative<BrowserErrorCode>(
      find_action_target(host, "browser-snapshot-0123456789", "node-0000000000000001")));
}

}  // namespace
}  // namespace zarim::browser_runner
