#include "desktop/src/external_links/external_link.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

TEST(ValidateExternalLink, AcceptsWebAndMailLinksInNormalisedForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com", "https://example.com/"},
      {"HTTPS://Example.COM/Path?q=1#top", "https://example.com/Path?q=1#top"},
      {"http://example.com:80/a b", "http://example.com/a%20b"},
      {"https:example.com", "https://example.com/"},
      {"mailto:user@example.com", "mailto:user@example.com"},
      {"MAILTO:user@example.com?subject=attach me", "mailto:user@example.com?subject=attach%20me"},
      {"https://bücher.de/", "https://xn--bcher-kva.de/"},
  };
  for (const auto& [input, normalized] : cases) {
    auto r = validate_external_link(input);
    ASSERT_TRUE(r.ok()) << input;
    EXPECT_EQ(*r, normalized) << input;
  }
}

TEST(ValidateExternalLink, RefusesEverythingElseWithOneError) {
  const std::string base = "https://example.com/";
  const std::string refused[] = {
      "",
      base + std::string(8192 - base.size() + 1, 'a'),  // 8,193 bytes
      base + " ",
      base + "\n",
      " " + base,
      "\xC2\xA0" + base,                 // no-break space is White_Space
      base + "\xE3\x80\x80",             // ideographic space
      "https://exa\tmple.com/",
      "https://example.com/\x7F",
      "https://example.com/\xC2\x85",    // NEXT LINE, a C1 control
      "https://example.com/\xC3",        // not UTF-8
      "javascript:alert(1)",
      "file:///etc/passwd",
      "ftp://example.com/",
      "data:text/html,hi",
      "example.com",
      "https://ex ample.com/",
      "https://user@example.com/",
      "https://:secret@example.com/",
      "https://user:secret@example.com/",
      "mailto:",
      "mailto://example.com",
      "mailto:////example.com",
      "mailto:a@example.com?attach=/home/u/.ssh/id_ed25519",
      "mailto:a@example.com?subject=x&ATTACHMENT=%2Fetc%2Fpasswd",
      "mailto:a@example.com?Attach",
  };
  for (const auto& input : refused) {
    auto r = validate_external_link(input);
    ASSERT_FALSE(r.ok()) << input;
    EXPECT_EQ(r.error(), new_api_error("external_link_invalid", "This link cannot be opened externally.")) << input;
  }
}

TEST(ValidateExternalLink, LengthBoundIsInclusive) {
  const std::string base = "https://example.com/";
  std::string longest = base + std::string(8192 - base.size(), 'a');
  ASSERT_EQ(longest.size(), 8192u);
  auto r = validate_external_link(longest);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, longest);
}

TEST(IsUrlUnreserved, OnlyLettersDigitsAndFourMarks) {
  EXPECT_TRUE(is_url_unreserved("AZaz09-._~"));
  EXPECT_TRUE(is_url_unreserved(""));
  for (std::string bad : std::vector<std::string>{"+", " ", "%", "/", "=", "\xC3\xA4", std::string(1, '\0')})
    EXPECT_FALSE(is_url_unreserved("a" + bad)) << bad;
}

class OAuthUrl : public ::testing::Test {
 protected:
  const OAuthEndpoint endpoint_{"gitlab.com", "api.zarim.ai"};
  const std::string state_ = std::string(43, 's');
  const std::string challenge_ = std::string(43, 'c');

  std::string fields() const {
    return "response_type=code&scope=mcp&code_challenge_method=S256"
           "&redirect_uri=https%3A%2F%2Fapi.zarim.ai%2Fcode%2Fmcp%2Fgitlab%2Fcallback"
           "&client_id=client-1&state=" + state_ + "&code_challenge=" + challenge_;
  }
  std::string url(const std::string& query) const { return "https://gitlab.com/oauth/authorize?" + query; }

  // The message of the refusal, or "" when the URL passes.
  std::string check(const std::string& text) const {
    auto r = validate_oauth_authorization_url(text, endpoint_);
    if (r.ok()) return "";
    EXPECT_EQ(r.error().code, "gitlab_oauth_url_invalid");
    EXPECT_FALSE(r.error().details);
    return r.error().message;
  }

  static std::string replace(std::string s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  }
};

constexpr const char* kInvalid = "The GitLab authorization URL is invalid.";
constexpr const char* kOutside = "The GitLab authorization URL is outside the trusted OAuth endpoint.";
constexpr const char* kDuplicate = "The GitLab authorization URL contains duplicate fields.";
constexpr const char* kIncomplete = "The GitLab authorization URL contract is incomplete.";
constexpr const char* kBinding = "The GitLab authorization URL binding is invalid.";

TEST_F(OAuthUrl, AcceptsTheExactRequest) {
  EXPECT_EQ(check(url(fields())), "");
  EXPECT_EQ(check("https://gitlab.com:443/oauth/authorize?" + fields()), "");
  EXPECT_EQ(check("HTTPS://GitLab.COM/oauth/authorize?" + fields()), "");
  // Form decoding: percent-encoded and literal forms of the same values.
  EXPECT_EQ(check(url(replace(fields(), "scope=mcp", "sc%6Fpe=m%63p"))), "");
  EXPECT_EQ(check(url(replace(fields(), "client_id=client-1", "client_id=" + std::string(512, 'a')))), "");
  EXPECT_EQ(check(url(replace(fields(), "state=" + state_, "state=" + std::string(128, '~')))), "");
  auto ok = validate_oauth_authorization_url("https://GitLab.com:443/oauth/authorize?" + fields(), endpoint_);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(url::serialize_url(*ok), url(fields()));
}

TEST_F(OAuthUrl, RefusesInTheOrderOfTheChecks) {
  const std::pair<std::string, const char*> cases[] = {
      {"not a url", kInvalid},
      {"https://[::1/oauth/authorize", kInvalid},
      {"https://gitlab.com:99999/oauth/authorize", kInvalid},
      {"http://gitlab.com/oauth/authorize?" + fields(), kOutside},
      {"ftp://gitlab.com/oauth/authorize?" + fields(), kOutside},
      {"https://gitlab.com.evil.example/oauth/authorize?" + fields(), kOutside},
      {"https://evil.example/oauth/authorize?" + fields(), kOutside},
      {"https://gitlab.com:8443/oauth/authorize?" + fields(), kOutside},
      {"https://u@gitlab.com/oauth/authorize?" + fields(), kOutside},
      {"https://:p@gitlab.com/oauth/authorize?" + fields(), kOutside},
      {"https://gitlab.com/oauth/authorize/?" + fields(), kOutside},
      {"https://gitlab.com/OAuth/authorize?" + fields(), kOutside},
      {"https://gitlab.com/oauth/authorize?" + fields() + "#", kOutside},
      {"https://gitlab.com/oauth/authorize", kIncomplete},
      {url(fields() + "&extra=1"), kIncomplete},
      {url(replace(fields(), "&state=" + state_, "")), kIncomplete},
      {url(fields() + "&state=" + state_), kDuplicate},
      {url("state=a&state=b"), kDuplicate},
      {url(fields() + "&x=1&x=2"), kDuplicate},
      {url(replace(fields(), "response_type=code", "response_type=token")), kBinding},
      {url(replace(fields(), "scope=mcp", "scope=mcp+api")), kBinding},
      {url(replace(fields(), "scope=mcp", "scope=MCP")), kBinding},
      {url(replace(fields(), "S256", "plain")), kBinding},
      {url(replace(fields(), "callback", "callback%2F")), kBinding},
      {url(replace(fields(), "api.zarim.ai", "evil.example")), kBinding},
      {url(replace(fields(), "https%3A", "http%3A")), kBinding},
      {url(replace(fields(), "client_id=client-1", "client_id=abc")), kBinding},
      {url(replace(fields(), "client_id=client-1", "client_id=" + std::string(513, 'a'))), kBinding},
      {url(replace(fields(), "client_id=client-1", "client_id=client+1")), kBinding},
      {url(replace(fields(), "state=" + state_, "state=" + std::string(42, 's'))), kBinding},
      {url(replace(fields(), "state=" + state_, "state=" + std::string(129, 's'))), kBinding},
      {url(replace(fields(), "state=" + state_, "state=" + std::string(42, 's') + "%2B")), kBinding},
      {url(replace(fields(), "code_challenge=" + challenge_, "code_challenge=" + std::string(42, 'c'))), kBinding},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(check(text), message) << text;
}

TEST(OAuthEndpointDefaults, RedirectHostComesFromTheServiceOrigin) {
  const auto& e = default_oauth_endpoint();
  EXPECT_EQ(e.gitlab_host, "gitlab.com");
  EXPECT_EQ(e.api_host, "api.zarim.ai");
  EXPECT_EQ(oauth_audit_resource(e), "gitlab.com/oauth/authorize");
}

}  // namespace
}  // namespace zarim
