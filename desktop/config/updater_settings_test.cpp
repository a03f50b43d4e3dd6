/*
 * Checks the updater's URL, target name, embedded public key and settings JSON against the forms
 * their consumers expect. The key is unwrapped in two Base64 layers, first the whole file and then
 * its second line.
 */
#include "desktop/config/updater_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "desktop/src/lib/encoding.h"

namespace zarim::config {
namespace {

TEST(UpdaterSettings, EndpointAndTarget) {
  // Written out in full, so a change to the origin or the path shows up here.
  EXPECT_EQ(updater_endpoint(), "https://api.zarim.ai/code/desktop/preview/updates/latest.json");
  // Holds only for a Linux x86_64 build.
  EXPECT_EQ(update_target(), "linux-x86_64");
}

// The key must be a minisign public-key file: a comment line, then "RW" + Base64 of
// 42 bytes (algorithm "Ed", 8-byte key id, 32-byte key).
TEST(UpdaterSettings, PublicKeyIsMinisignFile) {
  ASSERT_EQ(kUpdatePublicKey.size(), 152u);
  auto file = base64_decode(kUpdatePublicKey);
  ASSERT_TRUE(file.has_value());
  std::string text(file->begin(), file->end());
  ASSERT_TRUE(text.starts_with("untrusted comment: "));
  auto first_newline = text.find('\n');
  ASSERT_NE(first_newline, std::string::npos);
  std::string key_line = text.substr(first_newline + 1);
  ASSERT_TRUE(key_line.ends_with("\n"));
  // The line's newline is not part of the Base64 text, so it goes before decoding.
  key_line.pop_back();
  auto key = base64_decode(key_line);
  ASSERT_TRUE(key.has_value());
  ASSERT_EQ(key->size(), 42u);
  EXPECT_EQ((*key)[0], 'E');
  EXPECT_EQ((*key)[1], 'd');
}

TEST(UpdaterSettings, PluginSettingsShape) {
  Json settings = updater_plugin_settings();
  EXPECT_EQ(json_dump(settings),
            std::string(R"({"endpoints":["https://api.zarim.ai/code/desktop/preview/updates/latest.json"],"pubkey":")") +
                std::string(kUpdatePublicKey) + "\"}");
}

}  // namespace
}  // namespace zarim::config
