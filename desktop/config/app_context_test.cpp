/*
 * Checks the assembled context field by field: identity, window, policies, plugins, permissions,
 * icon and assets. The fixture builds one context through the configuration thread and shares it
 * by a static pointer, and its tests only read it. The last test needs no fixture: it calls
 * build_generated_context on the test's own thread with a slot that is already filled.
 */
#include "desktop/config/app_context.h"

#include <gtest/gtest.h>

#include "desktop/assets/embedded_assets.h"
#include "desktop/config/content_security_policy.h"
#include "desktop/config/updater_settings.h"

namespace zarim::config {
namespace {

class AppContextTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the thread starts once however many tests use the fixture.
  static void SetUpTestSuite() {
    auto built = build_context_on_config_thread(assets::embedded_asset_table_data());
    ASSERT_TRUE(built.ok());
    ctx_ = new GeneratedContext(std::move(built).value());
  }
  static void TearDownTestSuite() {
    delete ctx_;
    ctx_ = nullptr;
  }
  static GeneratedContext* ctx_;
};
GeneratedContext* AppContextTest::ctx_ = nullptr;

TEST_F(AppContextTest, IdentityAndPackage) {
  EXPECT_EQ(ctx_->product_name, "zarim Code");
  EXPECT_EQ(ctx_->version, "0.2.31");
  EXPECT_EQ(ctx_->identifier, "ai.zarim.code");
  EXPECT_EQ(ctx_->package.name, "zarim Code");
  EXPECT_EQ(ctx_->package.version, "0.2.31");
  EXPECT_EQ(ctx_->package.authors, "zarim");
  EXPECT_EQ(ctx_->package.description, "Secure cross-platform desktop foundation for zarim Code");
  EXPECT_EQ(ctx_->package.program_name, "zarim-code");
}

TEST_F(AppContextTest, TheOneWindow) {
  // Must be an ASSERT, because windows[0] on an empty vector would be undefined behaviour.
  ASSERT_EQ(ctx_->windows.size(), 1u);
  const WindowConfig& w = ctx_->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_TRUE(w.create_at_start);
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "zarim Code");
  EXPECT_EQ(w.width, 1440.0);
  EXPECT_EQ(w.height, 920.0);
  EXPECT_EQ(w.min_width, 980.0);
  EXPECT_EQ(w.min_height, 680.0);
  EXPECT_FALSE(w.max_width || w.max_height || w.position);
  EXPECT_TRUE(w.centered && w.resizable && w.maximizable && w.minimizable && w.closable);
  EXPECT_TRUE(w.visible && w.focused && w.focusable && w.decorated && w.shadow);
  EXPECT_FALSE(w.fullscreen || w.maximized || w.transparent || w.always_on_top ||
               w.always_on_bottom || w.visible_on_all_workspaces || w.content_protected ||
               w.skip_taskbar);
  EXPECT_FALSE(w.theme || w.user_agent || w.parent || w.proxy_url);
  EXPECT_FALSE(w.native_drag_drop);
  EXPECT_FALSE(w.devtools);
}

TEST_F(AppContextTest, SecurityBuildAndPlugins) {
  EXPECT_EQ(ctx_->production_csp, production_csp());
  EXPECT_EQ(ctx_->development_csp, development_csp());
  EXPECT_EQ(ctx_->capabilities, std::vector<std::string>{"main-capability"});
  EXPECT_EQ(ctx_->build.development_url.text, "http://127.0.0.1:1420/");
  EXPECT_EQ(ctx_->build.development_url.scheme, "http");
  EXPECT_EQ(ctx_->build.development_url.host, "127.0.0.1");
  EXPECT_EQ(ctx_->build.development_url.port, 1420);
  EXPECT_EQ(ctx_->build.development_url.path, "/");
  ASSERT_EQ(ctx_->plugins.size(), 1u);
  EXPECT_EQ(json_dump(ctx_->plugins.at("updater")), json_dump(updater_plugin_settings()));
  EXPECT_EQ(ctx_->packaging.companion_programs,
            std::vector<std::string>{"binaries/zarim-browser-runner"});
  // Counts distinct command keys, not grants. The tables in permissions.cpp give 45 through
  // core:default and 5 for http, which leaves 85 for the application's own commands.
  EXPECT_EQ(ctx_->authority.allowed.size(), 135u);
}

TEST_F(AppContextTest, IconAndAssets) {
  // 1024 x 1024 pixels of 4 bytes make 4194304. The check stops the test early because the slices
  // below are not bounds-checked.
  ASSERT_EQ(ctx_->default_window_icon.size(), 4194304u);
  auto pixel = [&](std::size_t x, std::size_t y) {
    // Rows follow one another, so pixel (512, 300) starts at byte (300 * 1024 + 512) * 4 =
    // 1230848; index 3 of the slice is its alpha.
    return ctx_->default_window_icon.subspan((y * 1024 + x) * 4, 4);
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);        // transparent corner
  EXPECT_EQ(pixel(512, 300)[3], 255);  // the opaque glyph
  EXPECT_EQ(pixel(512, 300)[0], 255);
  // Assets are looked up with a leading slash, while the window's page is given without one.
  EXPECT_TRUE(ctx_->assets.get_asset("/index.html").has_value());
}

TEST(ContextSlot, ANewValueReplacesTheOldAndTheThreadLetsGo) {
  auto slot = std::make_shared<ContextSlot>();
  slot->value = generate_app_context({});
  // Marks the old value, so the final check can tell a replaced context from one that was left in
  // place.
  slot->value->version = "stale";
  build_generated_context(assets::embedded_asset_table_data(), slot);
  // The call received its own copy of the pointer, so a count of 1 shows that it kept no
  // reference.
  EXPECT_EQ(slot.use_count(), 1);
  ASSERT_TRUE(slot->value.has_value());
  EXPECT_EQ(slot->value->version, "0.2.31");
}

}  // namespace
}  // namespace zarim::config
