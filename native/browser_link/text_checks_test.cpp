#include "native/browser_link/text_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace zarim::browser_link {
namespace {

TEST(ContractIdentifier, BoundsAndAlphabet) {
  EXPECT_TRUE(is_contract_id(std::string(16, ':')));
  EXPECT_TRUE(is_contract_id("Aa0-._:" + std::string(121, 'z')));
  EXPECT_FALSE(is_contract_id(std::string(15, 'a')));
  EXPECT_FALSE(is_contract_id(std::string(129, 'a')));
  EXPECT_FALSE(is_contract_id("operation/000000001"));
  EXPECT_FALSE(is_contract_id("operation 000000001"));
  EXPECT_FALSE(is_contract_id("operation-00000000\xc3\xa9"));
  EXPECT_TRUE(is_contract_id("run-0001", 8, 128));
  EXPECT_FALSE(is_contract_id("run-001", 8, 128));
}

TEST(ErrorCodeText, Syntax) {
  EXPECT_TRUE(is_error_code_text("BROWSER_ACTION_DECLINED"));
  EXPECT_TRUE(is_error_code_text(std::string(96, 'A')));
  EXPECT_FALSE(is_error_code_text(std::string(97, 'A')));
  EXPECT_FALSE(is_error_code_text(""));
  EXPECT_FALSE(is_error_code_text("browser_error"));
  EXPECT_FALSE(is_error_code_text("BROWSER-ERROR"));
  EXPECT_TRUE(is_soft_failure_code("BROWSER_INVALID_TRANSITION"));
  EXPECT_TRUE(is_soft_failure_code("BROWSER_REQUEST_INVALID"));
  EXPECT_FALSE(is_soft_failure_code("BROWSER_REQUEST_INVALID "));
  EXPECT_FALSE(is_soft_failure_code("browser_request_invalid"));
}

TEST(LoopbackOrigin, ParsesOnlyTheCanonicalSpelling) {
  const std::pair<const char*, int> cases[] = {
      {"http://127.0.0.1:1", 1},
      {"http://127.0.0.1:65535", 65535},
      {"http://127.0.0.1:5173", 5173},
      {"http://127.0.0.1:0", -1},
      {"http://127.0.0.1:05173", -1},
      {"http://127.0.0.1:65536", -1},
      {"http://127.0.0.1:", -1},
      {"http://localhost:5173", -1},
      {"HTTP://127.0.0.1:5173", -1},
      {"https://127.0.0.1:5173", -1},
      {"http://127.0.0.1:5173/", -1},
      {"http://127.0.0.1:51 73", -1},
      {"http://127.0.0.1:+5173", -1},
      {"http://u@127.0.0.1:5173", -1},
      {"http://127.0.0.1:5173#", -1},
      {"http://127.0.0.1:5173?", -1},
      {"http://127.0.0.1:5173\\", -1},
      {"http://127.0.0.1:99999999999999999999", -1},
  };
  for (const auto& [text, port] : cases) {
    SCOPED_TRACE(text);
    const auto origin = parse_loopback_origin(text);
    if (port < 0) {
      EXPECT_FALSE(origin.has_value());
    } else {
      ASSERT_TRUE(origin.has_value());
      EXPECT_EQ(origin->port, port);
      EXPECT_EQ(origin->canonical, text);
    }
  }
}

TEST(UrlPath, Rules) {
  EXPECT_TRUE(is_valid_url_path("/"));
  EXPECT_TRUE(is_valid_url_path("/a/%20/\xd0\xbf"));
  EXPECT_TRUE(is_valid_url_path("/" + std::string(2047, 'a')));
  EXPECT_FALSE(is_valid_url_path("/" + std::string(2048, 'a')));
  EXPECT_FALSE(is_valid_url_path(""));
  EXPECT_FALSE(is_valid_url_path("a/"));
  EXPECT_FALSE(is_valid_url_path("/a b"));
  EXPECT_FALSE(is_valid_url_path("/a?b"));
  EXPECT_FALSE(is_valid_url_path("/a#b"));
  EXPECT_FALSE(is_valid_url_path("/a\\b"));
  EXPECT_FALSE(is_valid_url_path("/a\x7f"));
  EXPECT_FALSE(is_valid_url_path("/a\t"));
}

TEST(Normalisers, MapToTheFixedNames) {
  const std::pair<const char*, const char*> levels[] = {
      {"info", "info"},   {"INFO", "info"},   {"warn", "warning"}, {"Warning", "warning"},
      {"debug", "debug"}, {"error", "error"}, {"log", "unknown"},  {"", "unknown"},
      {"infos", "unknown"},
  };
  for (const auto& [in, out] : levels) EXPECT_EQ(normalize_console_level(in), out) << in;
  const std::pair<const char*, const char*> methods[] = {
      {"get", "GET"},         {"Put", "PUT"},     {"HEAD", "HEAD"},       {"post", "POST"},
      {"patch", "PATCH"},     {"delete", "DELETE"}, {"options", "OPTIONS"}, {"TRACE", "OTHER"},
      {"", "OTHER"},          {"GETS", "OTHER"},  {"OPTIONSX", "OTHER"},
  };
  for (const auto& [in, out] : methods) EXPECT_EQ(normalize_http_method(in), out) << in;
}

TEST(RedactSecretText, RedactsTheWholeTextOrNothing) {
  const std::pair<std::string, bool> cases[] = {
      {"plain title", false},
      {"[REDACTED_SECRET]", false},
      {"", false},
      {"-----BEGIN RSA PRIVATE KEY-----", true},
      {"-----begin x ... private key----- apart", true},
      {"-----BEGIN PUBLIC KEY-----", false},
      {"AuThOrIzAtIoN: x", true},
      {"cookie:", true},
      {"Set-Cookie: a", true},
      {"?api_key=1", true},
      {"APIKEY=1", true},
      {"access_token=", true},
      {"refresh_token=", true},
      {"client_secret=", true},
      {"Password=hunter2", true},
      {"passwd=x", true},
      {"password: x", false},
      {"a.b.c", false},
      {"abcdefgh.abcdefgh.abcdefg", false},
      {"see abcdefgh.ABCDEFGH.a-b_c-d_ here", true},
      {"(eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl)", true},
      {"abcdefgh.abcdefgh.abcdefgh.abcdefgh", false},
      {"abcdefgh.abcd+fgh.abcdefgh", false},
      {"abcdefgh..abcdefgh.abcdefgh", false},
      {"key sk-abcdefghijklmnopq here", true},
      {"key sk-abcdefghijklmnop here", false},
      {"\"sk_proj-abcdefghijklmno\"", true},
      {"sk_proj-abcdefghijk", false},
      {"ask-abcdefghijklmnopqrstu", false},
      {"SK-abcdefghijklmnopqrstu", false},
  };
  for (const auto& [text, redacted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(redact_secret_text(text), redacted ? std::string(kRedactedSecretText) : text);
  }
}

}  // namespace
}  // namespace zarim::browser_link
