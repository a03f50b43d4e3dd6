// The two link commands in process: what reaches the opener and what the
// support audit keeps.

#include <gtest/gtest.h>

#include "desktop/src/api/testing/audit_recorder.h"
#include "desktop/src/api/testing/invoke.h"

#include <future>

#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "platform/link_opener/recording_link_opener.h"

namespace zarim {
namespace {

// Runs the real command table against an app whose opener only records, so no browser is started.
class LinkCommands : public ::testing::Test {
 protected:
  // The rows are collected in a lambda because the table is built from a finished list in the
  // initialiser.
  LinkCommands() : table_([] {
      std::vector<CommandRow> rows;
      append_external_link_commands(rows);
      return rows;
    }()) {
    app_.state = make_empty_app_state();
    audit_.attach(*app_.state.audit_buffer);
    app_.platform = std::make_shared<PlatformServices>();
    // Members are initialised before the constructor body runs, so opener_ already exists here.
    // The fixture keeps its own share to inspect what was opened.
    app_.platform->link_opener = opener_;
    app_.runtime = std::make_shared<AsyncRuntime>();
  }

  CallAnswer invoke(const std::string& name, Json args) {
    return testing::invoke_command(table_, app_, name, std::move(args));
  }

  std::shared_ptr<RecordingLinkOpener> opener_ = std::make_shared<RecordingLinkOpener>();
  CommandTable table_;
  testing::AuditRecorder audit_;
  AppHandle app_;
};

TEST_F(LinkCommands, ARefusedLinkNeverReachesTheOpener) {
  auto a = invoke("open_external_link", {{"request", {{"url", "file:///etc/passwd"}}}});
  EXPECT_FALSE(a.ok);
  // The host is right but the path is not, so this one fails at the endpoint check, while the file
  // link above fails on its scheme.
  auto b = invoke("open_gitlab_oauth_authorization", {{"request", {{"authorizationUrl", "https://gitlab.com/x"}}}});
  EXPECT_FALSE(b.ok);
  EXPECT_TRUE(opener_->take_opened().empty());
}

TEST_F(LinkCommands, WithoutAnOpenerTheLinkFailsToOpen) {
  // The command looks the opener up on each call, so removing it after construction takes effect.
  app_.platform->link_opener.reset();
  auto a = invoke("open_external_link", {{"request", {{"url", "https://example.com"}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"code":"external_link_open_failed","message":"The system could not open this link."})");
}

TEST_F(LinkCommands, AnOAuthRefusalIsAuditedWithItsCode) {
  // The URL also lacks most required fields, but duplicates are detected first, which fixes the
  // message expected below.
  auto a = invoke("open_gitlab_oauth_authorization",
                  {{"request", {{"authorizationUrl", "https://gitlab.com/oauth/authorize?state=1&state=2"}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json,
            R"({"code":"gitlab_oauth_url_invalid","message":"The GitLab authorization URL contains duplicate fields."})");
  auto events = audit_.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].action, "openGitLabOAuthAuthorization");
  EXPECT_EQ(events[0].outcome, "error");
  // Host and path only: the query of the refused URL is not part of the resource.
  EXPECT_EQ(events[0].resource, "gitlab.com/oauth/authorize");
  EXPECT_FALSE(events[0].workspace_id);
  EXPECT_EQ(events[0].details["code"], "gitlab_oauth_url_invalid");
}

TEST_F(LinkCommands, AnUndecodableRequestIsNotAudited) {
  // A number where a string is required fails in decoding, before the command starts its audited
  // part.
  auto a = invoke("open_gitlab_oauth_authorization", {{"request", {{"authorizationUrl", 5}}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(audit_.size(), 0u);
  // Looks at the application's own buffer as well, so the result does not rest on the recorder
  // alone.
  EXPECT_TRUE(app_.state.audit_buffer->snapshot().empty());
}

}  // namespace
}  // namespace zarim
