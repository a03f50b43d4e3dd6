// open_external_link and open_gitlab_oauth_authorization as the page sees
// them, through the IPC driver with its recording link opener.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "desktop/src/lib/json.h"
#include "desktop/tools/ipc_driver/testing/driver_process.h"

namespace zarim {
namespace {

class ExternalLinkDriver : public testing::DriverProcessTest {
 protected:
  static std::string open_link(const std::string& url) {
    Json line = {{"cmd", "open_external_link"}, {"args", {{"request", {{"url", url}}}}}};
    return json_dump(line);
  }
  static std::string open_oauth(const std::string& url) {
    Json line = {{"cmd", "open_gitlab_oauth_authorization"}, {"args", {{"request", {{"authorizationUrl", url}}}}}};
    return json_dump(line);
  }
  static std::string authorization_url(const std::string& prefix = "https://gitlab.com/oauth/authorize") {
    return prefix +
           "?response_type=code&scope=mcp&code_challenge_method=S256"
           "&redirect_uri=https%3A%2F%2Fapi.zarim.ai%2Fcode%2Fmcp%2Fgitlab%2Fcallback"
           "&client_id=client-1&state=" +
           std::string(43, 's') + "&code_challenge=" + std::string(43, 'c');
  }
};

TEST_F(ExternalLinkDriver, OpensTheNormalisedLinkAndAnswersNull) {
  auto out = run({
      open_link("HTTPS://Example.COM"),
      open_link("mailto:someone@example.com"),
      open_link("javascript:alert(1)"),
      open_link("https://example.com/ "),
      open_link("mailto:a@example.com?attach=/etc/passwd"),
      R"({"cmd":"open_external_link","args":{"request":{"url":"https://example.com","extra":1}}})",
      R"({"cmd":"open_external_link","args":{}})",
  });
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[0], R"({"ok":null,"opened":["https://example.com/"]})");
  EXPECT_EQ(out[1], R"({"ok":null,"opened":["mailto:someone@example.com"]})");
  const std::string invalid =
      R"({"error":{"code":"external_link_invalid","message":"This link cannot be opened externally."}})";
  EXPECT_EQ(out[2], invalid);
  EXPECT_EQ(out[3], invalid);
  EXPECT_EQ(out[4], invalid);
  EXPECT_EQ(out[5],
            R"({"error":"invalid args `request` for command `open_external_link`: unknown field `extra`, expected `url`"})");
  EXPECT_EQ(out[6],
            R"({"error":"invalid args `request` for command `open_external_link`: command open_external_link missing required key request"})");
}

TEST_F(ExternalLinkDriver, AnOpenerFailureIsTheOpenFailedError) {
  auto out = run({open_link("https://example.com/"), open_oauth(authorization_url())},
                 "ZARIM_DRIVER_LINK_OPEN_FAILS=1");
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0],
            R"({"error":{"code":"external_link_open_failed","message":"The system could not open this link."},)"
            R"("opened":["https://example.com/"]})");
  EXPECT_EQ(out[1],
            R"({"error":{"code":"gitlab_oauth_open_failed","message":"macOS could not open the GitLab authorization page."},)"
            R"("opened":[)" + json_dump(Json(authorization_url())) + "]}");
}

TEST_F(ExternalLinkDriver, OAuthOpensTheValidatedSerialisationAndIsAudited) {
  auto out = run({
      open_oauth(authorization_url("https://GitLab.com:443/oauth/authorize")),
      open_oauth(authorization_url("https://gitlab.com:8443/oauth/authorize")),
  });
  ASSERT_EQ(out.size(), 2u);

  auto ok = json_parse_keeping_duplicates(out[0]);
  ASSERT_TRUE(ok) << out[0];
  EXPECT_EQ((*ok)["ok"]["data"], Json({{"opened", true}}));
  const Json& audit = (*ok)["ok"]["audit"];
  EXPECT_EQ(audit["action"], "openGitLabOAuthAuthorization");
  EXPECT_EQ(audit["resource"], "gitlab.com/oauth/authorize");
  EXPECT_EQ(audit["outcome"], "success");
  EXPECT_EQ(audit["details"]["opened"], true);
  EXPECT_FALSE(audit.contains("workspaceId"));
  EXPECT_EQ((*ok)["opened"], Json::array({authorization_url()}));
  // The reply keeps "data" before "audit".
  EXPECT_LT(out[0].find("\"data\""), out[0].find("\"audit\""));

  // A refusal rejects with the bare error and opens nothing.
  EXPECT_EQ(out[1],
            R"({"error":{"code":"gitlab_oauth_url_invalid","message":"The GitLab authorization URL is outside the trusted OAuth endpoint."}})");
}

}  // namespace
}  // namespace zarim
