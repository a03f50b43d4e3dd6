/*
 * Checks what shell_config_from_context makes of the real generated configuration, with no window
 * opened. Each test builds its own ShellConfig from one shared context, then reads the window
 * fields or calls the assets and permissions functions directly, as plain callables. Those
 * functions hold the context by shared pointer, so they share its data across tests.
 */
#include "desktop/app/app.h"

#include <gtest/gtest.h>

#include "desktop/assets/embedded_assets.h"

namespace zarim {
namespace {

std::shared_ptr<const config::GeneratedContext> context() {
  // Generated once, at the first call, and on the calling thread, whereas run_app builds its
  // context on a separate configuration thread.
  static const auto ctx = std::make_shared<const config::GeneratedContext>(
      config::generate_app_context(assets::embedded_asset_table_data()));
  return ctx;
}

// The pointer leads into `r`, so the response must outlive it. Names are compared
// case-sensitively, and null means the header is absent.
const std::string* header(const AssetResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return &v;
  }
  return nullptr;
}

TEST(ShellConfig, TheWindowIsTheConfiguredOne) {
  ShellConfig c = shell_config_from_context(context());
  EXPECT_EQ(c.window.label, "main");
  EXPECT_EQ(c.window.title, "zarim Code");
  EXPECT_EQ(c.window.width, 1440);
  EXPECT_EQ(c.window.height, 920);
  EXPECT_EQ(c.window.min_width, 980);
  EXPECT_EQ(c.window.min_height, 680);
  // True because the configured window has no position.
  EXPECT_TRUE(c.window.centered);
  EXPECT_TRUE(c.window.resizable);
  EXPECT_FALSE(c.window.developer_tools);
  EXPECT_EQ(c.window.start_path, "/index.html");
  // The icon is set only when its byte count equals kWindowIconBytes; the assertion guards the
  // dereference below.
  ASSERT_TRUE(c.icon.has_value());
  EXPECT_EQ(c.icon->width, 1024);
}

TEST(ShellConfig, PagesComeWithTheirPolicyAndOneContentType) {
  ShellConfig c = shell_config_from_context(context());
  AssetResponse page = c.assets("zarim://localhost/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_NE(page.body.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_EQ(header(page, "Content-Type"), nullptr);  // carried by the response itself
  const std::string* csp = header(page, "Content-Security-Policy");
  ASSERT_NE(csp, nullptr);
  EXPECT_TRUE(csp->starts_with("default-src 'self'; connect-src ipc: http://ipc.localhost ")) << *csp;
  const std::string* cors = header(page, "Access-Control-Allow-Origin");
  ASSERT_NE(cors, nullptr);
  EXPECT_EQ(*cors, "zarim://localhost");

  // The query does not keep the script from being found.
  AssetResponse script = c.assets("zarim://localhost/app/main.js?x=1");
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_NE(script.body.find("nativeReady"), std::string::npos);
  EXPECT_EQ(header(script, "Content-Security-Policy"), nullptr);
}

TEST(ShellConfig, PermissionsFollowTheAuthorityWithTheFetchScope) {
  ShellConfig c = shell_config_from_context(context());
  constexpr std::string_view kPage = "zarim://localhost/index.html";
  EXPECT_TRUE(c.permissions("get_client_platform", "main", kPage).has_value());
  EXPECT_TRUE(c.permissions("pick_and_open_workspace", "main", kPage).has_value());
  EXPECT_FALSE(c.permissions("plugin:window|set_size", "main", kPage).has_value());
  EXPECT_FALSE(c.permissions("plugin:dialog|message", "main", kPage).has_value());
  // The same command and page as the first check: only the window label differs, and that alone
  // refuses it.
  EXPECT_FALSE(c.permissions("get_client_platform", "other", kPage).has_value());
  EXPECT_FALSE(c.permissions("get_client_platform", "main", "https://api.zarim.ai/").has_value());

  auto fetch = c.permissions("plugin:http|fetch", "main", kPage);
  ASSERT_TRUE(fetch.has_value());
  ASSERT_TRUE(fetch->scope_allow.has_value());
  ASSERT_EQ(fetch->scope_allow->size(), 1u);
  EXPECT_EQ((*fetch->scope_allow)[0], (Json{{"url", "https://api.zarim.ai"}}));
  auto version = c.permissions("plugin:app|version", "main", kPage);
  ASSERT_TRUE(version.has_value());
  // A grant without a scope leaves this unset, unlike an empty list, which stands for a named
  // scope that does not exist and admits nothing.
  EXPECT_FALSE(version->scope_allow.has_value());
}

}  // namespace
}  // namespace zarim
