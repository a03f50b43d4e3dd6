/*
 * Checks asset serving against a small table built in memory: which file answers a URL, with what
 * type and headers, and how the page policy is completed. The fixture's tests go through
 * serve_asset with shared options that a test may change before its request. The others call the
 * path, policy and content-type functions directly, so a failure there points to one step. Nonces
 * come from a counter where exact text is compared, and from the entropy source where only
 * difference matters.
 */
#include "desktop/assets/asset_server.h"

#include <gtest/gtest.h>

#include "desktop/assets/content_type.h"
#include "desktop/assets/testing/test_table.h"

namespace zarim::assets {
namespace {

const std::string kPage = "<!doctype html><html lang=\"ru\"><div id=\"root\"></div></html>";
// The explicit length keeps the NUL bytes; without it the literal would end after "wOF2".
const std::string kWoff2 = std::string("wOF2\0\1\0\0", 8) + "font bytes";
// Bytes that would be sniffed as GIF: an .svg path must still be served as SVG.
const std::string kSvg = "GIF89a<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
constexpr const char* kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Serves from one table with a fixed origin and policy. serve reads options_ at each call, so a
// test can change them first. GoogleTest builds a fresh fixture for each test, so such changes do
// not leak.
class AssetServerTest : public ::testing::Test {
 protected:
  AssetServerTest() {
    options_.origin = "zarim://localhost";
    options_.content_security_policy = kPolicy;
  }

  AssetResponse serve(std::string_view url) { return serve_asset(assets_, url, options_); }
  static std::string body(const AssetResponse& r) { return {r.body.begin(), r.body.end()}; }

  TestTable table_{{{"/index.html", kPage},
                    {"/about.html", "<p>about</p>"},
                    {"/docs/index.html", "<p>docs</p>"},
                    {"/assets/app.css", "body{}"},
                    {"/assets/inter.woff2", kWoff2},
                    {"/assets/pdf.worker.mjs", "self.onmessage=()=>{}"},
                    {"/assets/logo.png", "\x89PNG\r\n\x1a\nrest"},
                    {"/logos/mark.svg", kSvg}},
                   {"'sha256-AAAA'", "'sha256-BBBB'"},
                   {{"/index.html", {}}, {"/about.html", {}}, {"/docs/index.html", {}}}};
  // Declared after table_, which it is made from: members are initialised in order of declaration
  // and destroyed in reverse, so the table outlives this view.
  EmbeddedAssets assets_ = table_.assets();
  AssetServeOptions options_;
};

// Keys are matched byte for byte, so another letter case, an unresolved ".." or a trailing NUL
// misses and ends at the index page. The type still follows the requested path: "/Assets/App.css"
// yields the index page as text/css, while "app.css%00" has no known extension and yields
// text/html.
TEST_F(AssetServerTest, RequestsResolveAsTheRulesSay) {
  struct Case {
    const char* url;
    std::string body;
    const char* type;
    // True when an .html key was served, whatever the type says, as in the missing.js row.
    bool page_policy;
  };
  const Case cases[] = {
      {"zarim://localhost", kPage, "text/html", true},
      {"zarim://localhost/", kPage, "text/html", true},
      {"zarim://localhost/index.html", kPage, "text/html", true},
      {"zarim://localhost/index", kPage, "text/html", true},
      {"zarim://localhost/workspace/42/files", kPage, "text/html", true},
      {"zarim://localhost/assets/app.css?v=3", "body{}", "text/css", false},
      {"zarim://localhost/assets/app.css#top", "body{}", "text/css", false},
      {"zarim://localhost/assets/app.css?a=b#c", "body{}", "text/css", false},
      {"zarim://localhost/assets/app.css/", "body{}", "text/css", false},
      {"zarim://localhost/assets/inter%2Ewoff2", kWoff2, "application/font-woff", false},
      {"zarim://localhost/assets/inter%2ewoff2", kWoff2, "application/font-woff", false},
      {"zarim://localhost/assets/missing.js", kPage, "text/javascript", true},
      {"zarim://localhost/assets/pdf.worker.mjs", "self.onmessage=()=>{}", "text/javascript",
       false},
      {"zarim://localhost/assets/logo.png", "\x89PNG\r\n\x1a\nrest", "image/png", false},
      {"zarim://localhost/logos/mark.svg", kSvg, "image/svg+xml", false},
      {"zarim://localhost/about", "<p>about</p>", "text/html", true},
      {"zarim://localhost/docs", "<p>docs</p>", "text/html", true},
      {"zarim://localhost/docs/", "<p>docs</p>", "text/html", true},
      {"zarim://localhost/Assets/App.css", kPage, "text/css", true},
      {"zarim://localhost/assets/app.css%00", kPage, "text/html", true},
      {"zarim://localhost/%ff%fe", kPage, "text/html", true},
      {"zarim://localhost/../assets/app.css", kPage, "text/css", true},
      {"https://example.com/assets/app.css", kPage, "text/html", true},
      {"zarim://localhostx/assets/app.css", kPage, "text/css", true},  // origin is a text prefix
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AssetResponse r = serve(c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(body(r), c.body);
    EXPECT_EQ(r.content_type, c.type);
    ASSERT_NE(r.header("Content-Type"), nullptr);
    EXPECT_EQ(*r.header("Content-Type"), c.type);
    ASSERT_NE(r.header("Access-Control-Allow-Origin"), nullptr);
    EXPECT_EQ(*r.header("Access-Control-Allow-Origin"), "zarim://localhost");
    EXPECT_EQ(r.header("Content-Security-Policy") != nullptr, c.page_policy);
    EXPECT_EQ(r.headers.size(), c.page_policy ? 3u : 2u);
  }
}

// The second URL has no file and falls back to the index page. That page has no placeholders, so
// no nonce is drawn and both policies are equal to the last character.
TEST_F(AssetServerTest, PagePolicyGainsTheScriptHashesAndIsStable) {
  AssetResponse first = serve("zarim://localhost/");
  AssetResponse second = serve("zarim://localhost/some/route");
  ASSERT_NE(first.header("Content-Security-Policy"), nullptr);
  EXPECT_EQ(*first.header("Content-Security-Policy"),
            "default-src 'self'; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; "
            "style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(*first.header("Content-Security-Policy"), *second.header("Content-Security-Policy"));
}

// Without a policy the HTML branch is skipped, so the body is the stored file as decompressed.
TEST_F(AssetServerTest, NoPolicyConfiguredMeansNoPolicyHeader) {
  options_.content_security_policy.reset();
  AssetResponse r = serve("zarim://localhost/");
  EXPECT_EQ(body(r), kPage);
  EXPECT_EQ(r.header("Content-Security-Policy"), nullptr);
}

// The counter starts at 41 and is raised before use: 42 goes to both script placeholders, 43 to
// the style one. The script hash given twice appears once, the missing style-src is appended at
// the end, and the trailing " ;" adds no directive.
TEST(PagePolicy, NoncesReplacePlaceholdersAndSelfIsAdded) {
  std::string page = "<script nonce=\"__ZARIM_SCRIPT_NONCE__\"></script>"
                     "<style nonce=\"__ZARIM_STYLE_NONCE__\"></style>"
                     "<script nonce=\"__ZARIM_SCRIPT_NONCE__\"></script>";
  std::uint64_t next = 41;
  auto policy = complete_page_policy("default-src 'none';script-src https://cdn.example ;",
                                     {{CspHashKind::kScript, "'sha256-S'"},
                                      {CspHashKind::kStyle, "'sha256-T'"},
                                      {CspHashKind::kScript, "'sha256-S'"}},
                                     page, [&] { return ++next; });
  EXPECT_EQ(page, "<script nonce=\"42\"></script><style nonce=\"43\"></style>"
                  "<script nonce=\"42\"></script>");
  EXPECT_EQ(policy,
            "default-src 'none'; script-src https://cdn.example 'self' 'nonce-42' 'sha256-S'; "
            "style-src 'self' 'nonce-43' 'sha256-T'");
}

// A null source selects the entropy source, but with no placeholder in the page it is not called.
TEST(PagePolicy, NothingToAddLeavesThePolicyAsWritten) {
  std::string page = "<p>plain</p>";
  EXPECT_EQ(complete_page_policy("default-src 'self'; script-src 'self'", {}, page, nullptr),
            "default-src 'self'; script-src 'self'");
  EXPECT_EQ(page, "<p>plain</p>");
}

// Each page is the bare placeholder, so afterwards it holds only the nonce in decimal. Two equal
// 64-bit draws are possible but far too rare to matter.
TEST(PagePolicy, EntropyNoncesDifferPerPage) {
  std::string a = "__ZARIM_SCRIPT_NONCE__", b = "__ZARIM_SCRIPT_NONCE__";
  complete_page_policy("script-src 'self'", {}, a, nullptr);
  complete_page_policy("script-src 'self'", {}, b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789"), std::string::npos);
}

// "//" loses one slash at the end and one at the front. The check for an empty path comes between
// the two, so the result is empty rather than index.html. "%C3" is a lead byte with nothing after
// it and becomes U+FFFD.
TEST(RequestedPath, Steps) {
  struct Case {
    const char* url;
    const char* path;
  };
  const Case cases[] = {
      {"zarim://localhost", "index.html"},
      {"zarim://localhost/", "index.html"},
      {"zarim://localhost//", ""},
      {"zarim://localhost/a/b/", "a/b"},
      {"zarim://localhost/a%20b", "a b"},
      {"zarim://localhost/a%2", "a%2"},
      {"zarim://localhost/a%zz", "a%zz"},
      {"zarim://localhost/%D0%BF%D1%83%D1%82%D1%8C", "путь"},
      {"zarim://localhost/%C3", "\xEF\xBF\xBD"},
      {"zarim://localhost/x?y/z", "x"},
      {"zarim://localhost/x#y?z", "x"},
      {"other://localhost/x", "index.html"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requested_asset_path(c.url, "zarim://localhost"), c.path) << c.url;
  }
}

// An unknown extension counts as text/html, and a dot in a folder name starts no extension. With
// bytes at hand, a known signature beats the extension, except for .svg.
TEST(ContentType, ByExtensionAndSignature) {
  const std::pair<const char*, const char*> by_extension[] = {
      {"a.css", "text/css"},         {"a.less", "text/css"},       {"a.sass", "text/css"},
      {"a.styl", "text/css"},        {"a.csv", "text/csv"},        {"a.html", "text/html"},
      {"a.ico", "image/vnd.microsoft.icon"},                       {"a.js", "text/javascript"},
      {"a.mjs", "text/javascript"},  {"a.json", "application/json"},
      {"a.jsonld", "application/ld+json"},                         {"a.mp4", "video/mp4"},
      {"a.bin", "application/octet-stream"},                       {"a.rtf", "application/rtf"},
      {"a.svg", "image/svg+xml"},    {"a.txt", "text/plain"},      {"a.woff2", "text/html"},
      {"route", "text/html"},        {"dir.v2/route", "text/html"}};
  for (const auto& [path, type] : by_extension) {
    EXPECT_EQ(content_type_by_extension(path), type) << path;
  }
  auto bytes = [](std::string_view s) {
    return std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(content_type_for("x.js", bytes("wOFFdata")), "application/font-woff");
  EXPECT_EQ(content_type_for("x.svg", bytes("wOFFdata")), "image/svg+xml");
  EXPECT_EQ(content_type_for("x.txt", bytes("plain words")), "text/plain");
  EXPECT_EQ(content_type_for("x", bytes("\xff\xd8\xff\xe0")), "image/jpeg");
  EXPECT_EQ(content_type_for("x", bytes("RIFF\0\0\0\0WEBPVP8 ")), "text/html");  // too short
  // Four letters, four NULs and eight more bytes make 16. Without the length, the view stops at
  // the first NUL and holds only "RIFF".
  EXPECT_EQ(content_type_for("x", bytes(std::string_view("RIFF\0\0\0\0WEBPVP8 ", 16))),
            "image/webp");
}

}  // namespace
}  // namespace zarim::assets
