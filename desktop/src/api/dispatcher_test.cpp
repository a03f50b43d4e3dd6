/*
 * Drives the dispatcher end to end with a small table of four handlers and checks the answers that
 * come back. The fixture's invoke builds a Call, hands it to handle_invoke and blocks on a future
 * until the resolver delivers, so sync and async commands are tested in the same way. Each fixture
 * test starts with its own app state, runtime and audit recorder.
 */
#include "desktop/src/api/dispatcher.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "desktop/src/api/command_frame.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/api/testing/audit_recorder.h"

namespace zarim {
namespace {

struct EchoRequest {
  std::string text;
};
std::optional<EchoRequest> decode_echo(const Json& v, std::string& reason) {
  RecordDecoder d(v, "EchoRequest", {"text"});
  EchoRequest r{d.required_string("text")};
  if (auto f = d.finish()) {
    reason = *f;
    return std::nullopt;
  }
  return r;
}

void echo_sync(Call& call) {
  auto req = decode_request<EchoRequest>(call, &decode_echo);
  if (!req) return;
  answer_bare(call, Json(req->text));
}

// The text "fail" selects the error branch, so one handler covers both audited outcomes. The clock
// starts before decoding, and an undecodable request returns before any audited outcome is built.
void audited_async(Call& call) {
  auto started = std::chrono::steady_clock::now();
  auto req = decode_request<EchoRequest>(call, &decode_echo);
  if (!req) return;
  Result<Json> r = call.app.runtime->run_blocking([text = req->text]() -> Result<Json> {
    if (text == "fail") return new_api_error("echo_failed", "The echo failed.");
    return Json{{"echo", text}};
  });
  AuditedOutcome outcome(std::move(r));
  outcome.workspace_id = "w1";
  answer_audited(call, "audited_async", started, std::move(outcome));
}

void throws(Call&) { throw std::runtime_error("boom"); }
// Returns without touching the resolver and without throwing, so the catch blocks of run_guarded
// cannot supply the answer.
void forgets(Call&) {}

CommandTable test_table() {
  return CommandTable({{"echo_sync", CommandKind::kSync, &echo_sync},
                       {"audited_async", CommandKind::kAsync, &audited_async},
                       {"throws", CommandKind::kAsync, &throws},
                       {"forgets", CommandKind::kSync, &forgets}});
}

class DispatcherTest : public ::testing::Test {
 protected:
  // The resolver captures the local promise by reference, which works because f.get() keeps this
  // frame alive until an answer is set. A call that is never answered would hang the test here.
  CallAnswer invoke(const std::string& name, Json args) {
    std::promise<CallAnswer> p;
    auto f = p.get_future();
    Call call;
    call.name = name;
    call.args = std::move(args);
    call.app = app_;
    call.resolver = Resolver([&p](CallAnswer a) { p.set_value(std::move(a)); });
    handle_invoke(table_, std::move(call));
    return f.get();
  }
  void SetUp() override {
    app_.state = make_empty_app_state();
    audit_.attach(*app_.state.audit_buffer);
    app_.runtime = std::make_shared<AsyncRuntime>();
  }
  // Members are destroyed in reverse order, so the recorder outlives the app_ member whose audit
  // buffer it is attached to.
  testing::AuditRecorder audit_;
  AppHandle app_;
  CommandTable table_ = test_table();
};

TEST_F(DispatcherTest, ExactNameMatchOnly) {
  // Each name misses in its own way: "echo_syn" makes the search land on echo_sync, "echo_sync "
  // lands on forgets, and the empty name and the capital E land on the first row, audited_async.
  // The equality check in find must refuse them all.
  for (const char* name : {"Echo_sync", "echo_sync ", "echo_syn", ""}) {
    auto a = invoke(name, Json::object());
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.json, json_dump(Json(std::string("Command ") + name + " not found")));
  }
}

TEST_F(DispatcherTest, RequestMissingOrUndecodable) {
  auto missing = invoke("echo_sync", Json::object());
  EXPECT_EQ(missing.json,
            "\"invalid args `request` for command `echo_sync`: command echo_sync missing required key request\"");
  // Null arguments must give the same text as an object without the key.
  auto none = invoke("echo_sync", Json());
  EXPECT_EQ(none.json, missing.json);
  auto bad = invoke("echo_sync", Json{{"request", Json{{"text", 1}}}});
  EXPECT_EQ(bad.json,
            "\"invalid args `request` for command `echo_sync`: invalid type: integer `1`, expected a string\"");
  auto ok = invoke("echo_sync", Json{{"request", Json{{"text", "hi"}}}});
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "\"hi\"");
}

TEST_F(DispatcherTest, AuditedAsyncSuccessAndFailureBothRecord) {
  auto ok = invoke("audited_async", Json{{"request", Json{{"text", "x"}}}});
  ASSERT_TRUE(ok.ok);
  auto reply = Json::parse(ok.json);
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  // Comparing vectors checks the order of the keys as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"data", "audit"}));
  EXPECT_EQ(reply["audit"]["action"], "audited_async");
  EXPECT_EQ(reply["audit"]["workspaceId"], "w1");
  EXPECT_EQ(reply["audit"]["outcome"], "success");

  auto bad = invoke("audited_async", Json{{"request", Json{{"text", "fail"}}}});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.json, R"({"code":"echo_failed","message":"The echo failed."})");
  // invoke waits for each answer, so index 1 belongs to the second, failing call.
  auto events = audit_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].outcome, "error");
  EXPECT_EQ(events[1].details["code"], "echo_failed");
}

TEST_F(DispatcherTest, DyingOrSilentBodiesStillAnswer) {
  auto t = invoke("throws", Json::object());
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.json, R"({"code":"worker_join_failed","message":"task panicked: boom"})");
  auto f = invoke("forgets", Json::object());
  EXPECT_FALSE(f.ok);
  EXPECT_NE(f.json.find("worker_join_failed"), std::string::npos);
}

TEST(CommandTableTest, FindsEveryRowAndNothingElse) {
  auto table = test_table();
  // Comparing addresses proves that find returns the row stored in the table, not merely an equal
  // one.
  for (const auto& row : table.rows()) EXPECT_EQ(table.find(row.name), &row);
  EXPECT_EQ(table.find("echo"), nullptr);
}

}  // namespace
}  // namespace zarim
