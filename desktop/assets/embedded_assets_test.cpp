// Checks the table built from the project's web folder, and serving it under the
// production policy.

#include "desktop/assets/embedded_assets.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "desktop/assets/asset_server.h"
#include "desktop/config/app_identity.h"
#include "desktop/config/content_security_policy.h"

namespace zarim::assets {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// An absent key gives an empty string, so a search for expected text in it fails as an ordinary
// check and does not dereference an empty optional.
std::string asset_text(std::string_view key) {
  auto bytes = embedded_assets().get_asset(key);
  return bytes ? as_text(*bytes) : std::string();
}

TEST(EmbeddedAssets, EveryKeyIsFoundAndDecodesAndNearMissesAreAbsent) {
  const auto& assets = embedded_assets();
  auto entries = assets.iterate_assets();
  // Without this, an empty table would pass the loop below without checking anything.
  ASSERT_FALSE(entries.empty());
  std::set<std::string> keys;
  for (const auto& e : entries) {
    SCOPED_TRACE(std::string(e.key));
    keys.insert(std::string(e.key));
    ASSERT_TRUE(e.key.starts_with("/"));
    EXPECT_TRUE(assets.get_asset(e.key).has_value());
    std::string upper(e.key);
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    // The check after the loop relies on each key having a lower-case letter, since otherwise the
    // changed key would equal the stored one.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(assets.get_asset(upper).has_value());
    EXPECT_FALSE(assets.get_asset(std::string(e.key) + "x").has_value());
    EXPECT_FALSE(assets.get_asset(e.key.substr(1)).has_value());
  }
  // The set drops duplicates, so equal sizes prove that the keys are distinct.
  EXPECT_EQ(keys.size(), entries.size());
  EXPECT_TRUE(keys.count("/index.html"));
}

TEST(EmbeddedAssets, FontsAreWoff2WithTheirLicenceTexts) {
  for (const char* font : {"/assets/fonts/inter-400.woff2", "/assets/fonts/inter-500.woff2",
                           "/assets/fonts/inter-600.woff2", "/assets/fonts/inter-700.woff2",
                           "/assets/fonts/inter-800.woff2",
                           "/assets/fonts/jetbrains-mono-400.woff2"}) {
    // "wOF2" is the signature at the start of a WOFF2 file, so this also catches a font stored in
    // another format under this name.
    EXPECT_TRUE(asset_text(font).starts_with("wOF2")) << font;
  }
  EXPECT_NE(asset_text("/assets/fonts/inter-copyright.txt").find("OFL-1.1"), std::string::npos);
  EXPECT_NE(asset_text("/assets/fonts/jetbrains-mono-copyright.txt").find("JetBrains"),
            std::string::npos);
  EXPECT_NE(asset_text("/assets/fonts/Apache-2.0.txt").find("Apache License"), std::string::npos);
}

TEST(EmbeddedAssets, PageHasTheHeadItNeedsAndOnlyReferencesStoredFiles) {
  const std::string page = asset_text("/index.html");
  // These are matched byte for byte, so reordering attributes or changing spaces in the page's
  // head fails the test even when the HTML means the same.
  for (const char* part : {"<!doctype html>", "<html lang=\"ru\">", "<meta charset=\"UTF-8\" />",
                           "content=\"width=device-width, initial-scale=1.0\"",
                           "<meta name=\"theme-color\" content=\"#f6f7fb\" />",
                           "<meta name=\"description\"",
                           "<link rel=\"icon\" type=\"image/png\" href=\"/assets/zarim-icon-512.png\" />",
                           "<title>zarim Code</title>", "<div id=\"root\"></div>"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // Exactly one script: a module loaded from the table, no inline code.
  std::regex script_tag("<script([^>]*)>([^<]*)</script>");
  // The iterator refers to both the page and the regex, so both must be named objects that outlive
  // it.
  auto scripts = std::sregex_iterator(page.begin(), page.end(), script_tag);
  ASSERT_EQ(std::distance(scripts, std::sregex_iterator()), 1);
  std::string attributes = (*scripts)[1];
  EXPECT_NE(attributes.find("type=\"module\""), std::string::npos);
  EXPECT_NE(attributes.find("crossorigin"), std::string::npos);
  EXPECT_EQ(attributes.find("nonce"), std::string::npos);
  // The script element must have no text of its own; the code comes from the file its tag refers
  // to.
  EXPECT_EQ((*scripts)[2].str(), "");

  // The group captures the value with its leading "/", which is the form of the table's keys.
  std::regex reference("(?:src|href)=\"(/[^\"]*)\"");
  int count = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference);
       it != std::sregex_iterator(); ++it, ++count) {
    EXPECT_TRUE(embedded_assets().contains((*it)[1].str())) << (*it)[1];
  }
  // The lower bound keeps the loop from passing merely because the pattern matched nothing.
  EXPECT_GE(count, 4);

  // The body holds the mount point only.
  auto body = page.find("<body>");
  auto end = page.find("</body>");
  ASSERT_NE(body, std::string::npos);
  // The 6 is the length of "<body>", so the cut starts just after the tag.
  std::string inside = page.substr(body + 6, end - body - 6);
  // Removing all whitespace makes the check independent of indentation, and it also joins "div"
  // and "id" in the expected text.
  inside.erase(std::remove_if(inside.begin(), inside.end(), ::isspace), inside.end());
  EXPECT_EQ(inside, "<divid=\"root\"></div>");
}

TEST(EmbeddedAssets, StyleSheetsAndModulesOnlyReferenceStoredFiles) {
  std::regex css_url("url\\(\"(/[^\"]*)\"\\)");
  // Captures the part after "./", which is resolved against the importing module's own folder.
  std::regex import_from("from \"\\./([^\"]*)\"");
  for (const auto& e : embedded_assets().iterate_assets()) {
    std::string key(e.key);
    if (key.ends_with(".css")) {
      std::string sheet = asset_text(key);
      for (auto it = std::sregex_iterator(sheet.begin(), sheet.end(), css_url);
           it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(embedded_assets().contains((*it)[1].str())) << key << " -> " << (*it)[1];
      }
    } else if (key.ends_with(".js")) {
      std::string module = asset_text(key);
      // Keeps the trailing slash: "/assets/app.js" gives "/assets/", so an import of "./chunk.js"
      // is looked up as "/assets/chunk.js".
      std::string dir = key.substr(0, key.rfind('/') + 1);
      for (auto it = std::sregex_iterator(module.begin(), module.end(), import_from);
           it != std::sregex_iterator(); ++it) {
        EXPECT_TRUE(embedded_assets().contains(dir + (*it)[1].str())) << key << " -> " << (*it)[1];
      }
    }
  }
}

class EmbeddedServing : public ::testing::Test {
 protected:
  // Uses the same configuration values that the tests build their expectations from, so a change
  // to the policy does not need a second copy here.
  AssetResponse serve(std::string_view url) {
    AssetServeOptions options;
    options.origin = config::kAppOrigin;
    options.content_security_policy = config::production_csp();
    return serve_asset(embedded_assets(), url, options);
  }
};

TEST_F(EmbeddedServing, PagesCarryTheProductionPolicyWithTheShellsScriptHashes) {
  std::string expected = config::production_csp();
  std::string hashes;
  for (const auto& h : embedded_assets().policy_hashes("/index.html")) {
    ASSERT_EQ(h.kind, CspHashKind::kScript);
    // A SHA-256 source has a fixed length: 8 characters for the opening quote and "sha256-", 44
    // for the Base64 of 32 bytes, and 1 for the closing quote, 53 in all.
    ASSERT_EQ(h.text.size(), 53u) << h.text;
    hashes += " " + std::string(h.text);
  }
  // The 17 is the length of "script-src 'self'". The hashes go right behind it, each with a
  // leading space. If the policy no longer held this text, find would return npos and replace
  // would throw.
  expected.replace(expected.find("script-src 'self'"), 17, "script-src 'self'" + hashes);

  // No path, the root, the page itself and a path with no stored file must all yield the same page
  // and policy.
  for (const char* url : {"zarim://localhost", "zarim://localhost/", "zarim://localhost/index.html",
                          "zarim://localhost/projects/demo"}) {
    AssetResponse r = serve(url);
    SCOPED_TRACE(url);
    EXPECT_EQ(as_text(r.body), asset_text("/index.html"));
    EXPECT_EQ(r.content_type, "text/html");
    // This must stop the test on failure, because the pointer is dereferenced next.
    ASSERT_NE(r.header("Content-Security-Policy"), nullptr);
    EXPECT_EQ(*r.header("Content-Security-Policy"), expected);
  }
}

TEST_F(EmbeddedServing, AssetsKeepTheirTypes) {
  // The query and fragment must not take part in the lookup or in the choice of type.
  EXPECT_EQ(serve("zarim://localhost/assets/app.css?x=1#y").content_type, "text/css");
  EXPECT_EQ(serve("zarim://localhost/assets/app.js").content_type, "text/javascript");
  EXPECT_EQ(serve("zarim://localhost/assets/zarim-icon-512.png").content_type, "image/png");
  // "%2E" is an encoded dot, so the path has to be decoded before it can match a key.
  AssetResponse font = serve("zarim://localhost/assets/fonts/inter-400%2Ewoff2");
  EXPECT_EQ(font.content_type, "application/font-woff");
  EXPECT_EQ(font.header("Content-Security-Policy"), nullptr);
  AssetResponse missing = serve("zarim://localhost/assets/missing-chunk.js");
  // A missing file is answered with the page's body, but the type still follows the requested
  // path: HTML has no binary signature, so the ".js" extension decides.
  EXPECT_EQ(missing.content_type, "text/javascript");
  EXPECT_EQ(as_text(missing.body), asset_text("/index.html"));
}

}  // namespace
}  // namespace zarim::assets
