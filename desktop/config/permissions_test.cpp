/*
 * Pins down the built-in permission authority and the checks that read it. The tests take the
 * shared authority from permission_authority(), compare its resolved allow-list, catalogue and
 * fetch scopes with literal values, then put combinations of window, page and command key through
 * check_command_permission. Window globbing and fetch-scope matching are also called directly,
 * without a command around them. Because the counts are literals, granting or withdrawing a
 * command changes the numbers expected here as well.
 */
#include "desktop/config/permissions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "desktop/config/app_commands.h"

namespace zarim::config {
namespace {

// A page on the application's own origin. Tests that pass it pair it with window "main", so the
// command key alone decides the result.
constexpr std::string_view kPage = "zarim://localhost/index.html";

TEST(PermissionAuthority, ResolvedAllowListHasExactlyTheGrantedKeys) {
  const auto& authority = permission_authority();
  EXPECT_EQ(authority.allowed.size(), 135u);
  EXPECT_TRUE(authority.denied.empty());
  std::size_t app = 0;
  std::map<std::string, int> per_component;
  for (const auto& [key, grants] : authority.allowed) {
    // Has to end the test on failure, since the lines below read grants[0], which an empty vector
    // does not have.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webview_patterns.empty());
    if (key.starts_with("plugin:")) {
      // "plugin:" is 7 characters long, so the component runs from index 7 up to the bar: in
      // "plugin:http|fetch" the bar is at 11, and 11 - 7 = 4 characters give "http".
      per_component[key.substr(7, key.find('|') - 7)]++;
    } else {
      ++app;
    }
  }
  // The two tallies account for the total above: 85 application keys plus 8 + 4 + 5 + 1 + 4 + 28 =
  // 50 shell keys make 135.
  EXPECT_EQ(app, 85u);
  EXPECT_EQ(per_component, (std::map<std::string, int>{{"app", 8},
                                                        {"event", 4},
                                                        {"http", 5},
                                                        {"resources", 1},
                                                        {"webview", 4},
                                                        {"window", 28}}));
}

TEST(PermissionAuthority, CatalogueHasTheFourteenManifests) {
  const auto& catalogue = permission_authority().catalogue;
  std::set<std::string> keys;
  for (const auto& [key, manifest] : catalogue) keys.insert(key);
  EXPECT_EQ(keys, (std::set<std::string>{"__app-acl__", "core", "core:app", "core:event",
                                         "core:image", "core:menu", "core:path",
                                         "core:resources", "core:tray", "core:webview",
                                         "core:window", "dialog", "http", "updater"}));
  const auto& app = catalogue.at("__app-acl__");
  // An allow and a deny permission for each of the 85 application commands gives 170. The order is
  // fixed too: a command's allow entry comes directly before its deny entry.
  EXPECT_EQ(app.permissions.size(), 170u);
  EXPECT_TRUE(app.sets.empty());
  EXPECT_EQ(app.permissions[0].identifier, "allow-apply-full-file-change");
  EXPECT_EQ(app.permissions[1].identifier, "deny-apply-full-file-change");
}

TEST(PermissionAuthority, FetchCommandsCarryTheirScopes) {
  const auto& authority = permission_authority();
  const std::pair<const char*, std::uint32_t> expected[] = {
      {"plugin:http|fetch", 1},           {"plugin:http|fetch_cancel", 2},
      {"plugin:http|fetch_send", 3},      {"plugin:http|fetch_read_body", 4},
      {"plugin:http|fetch_cancel_body", 5}};
  // The five grants have separate scope numbers although the scopes hold equal content, so the
  // number shows which grant matched.
  for (const auto& [key, scope] : expected) {
    auto decision = check_command_permission("main", kPage, key);
    ASSERT_TRUE(decision.allowed) << key;
    EXPECT_EQ(decision.scope, scope) << key;
  }
  ASSERT_EQ(authority.scopes.size(), 5u);
  for (const auto& [number, scope] : authority.scopes) {
    // Comparing the serialised text makes a second origin or an extra member fail, not just a
    // wrong URL.
    EXPECT_EQ(json_dump(Json(scope.allow)), R"([{"url":"https://api.zarim.ai"}])") << number;
    EXPECT_TRUE(scope.deny.empty());
  }
  // A command granted without a scope must report none at all, which keeps it distinct from a
  // scoped grant.
  EXPECT_FALSE(check_command_permission("main", kPage, "get_client_platform").scope.has_value());
}

// Ties the command list to the grants: a name added to kApplicationCommands without a matching
// grant fails here and is printed.
TEST(PermissionCheck, EveryApplicationCommandPassesFromMain) {
  for (auto command : kApplicationCommands) {
    EXPECT_TRUE(check_command_permission("main", kPage, command).allowed) << command;
  }
}

TEST(PermissionCheck, Refusals) {
  struct Case {
    const char* window;
    const char* page;
    const char* key;
  };
  const Case cases[] = {
      // Shell commands outside the list.
      {"main", "zarim://localhost/index.html", "plugin:window|set_size"},
      {"main", "zarim://localhost/index.html", "plugin:path|resolve_directory"},
      {"main", "zarim://localhost/index.html", "plugin:dialog|message"},
      {"main", "zarim://localhost/index.html", "plugin:dialog|confirm"},
      {"main", "zarim://localhost/index.html", "plugin:updater|check"},
      // Names that are not in the list at all.
      {"main", "zarim://localhost/", "GET_CLIENT_PLATFORM"},
      {"main", "zarim://localhost/", "get_client_platform "},
      {"main", "zarim://localhost/", "no_such_command"},
      // Another window.
      {"settings", "zarim://localhost/index.html", "get_client_platform"},
      {"main2", "zarim://localhost/index.html", "get_client_platform"},
      {"", "zarim://localhost/index.html", "get_client_platform"},
      // Remote or look-alike pages.
      {"main", "https://example.com/", "get_client_platform"},
      {"main", "https://api.zarim.ai/", "get_client_platform"},
      {"main", "zarim://localhost.example.com/", "get_client_platform"},
      {"main", "zarim://localhost:8080/", "get_client_platform"},
      {"main", "zarim://localhost@example.com/", "get_client_platform"},
      {"main", "", "get_client_platform"},
  };
  for (const auto& c : cases) {
    auto decision = check_command_permission(c.window, c.page, c.key);
    EXPECT_FALSE(decision.allowed) << c.window << " " << c.page << " " << c.key;
    // The key is quoted back unchanged, including wrong case or a trailing space.
    EXPECT_EQ(decision.refusal, std::string("Command ") + c.key + " not allowed by ACL");
  }
}

TEST(PermissionCheck, OwnPagesInAnyFormPass) {
  for (const char* page : {"zarim://localhost", "zarim://localhost/", "zarim://localhost/a/b",
                           "zarim://localhost?x=1", "zarim://localhost#top"}) {
    EXPECT_TRUE(check_command_permission("main", page, "get_client_platform").allowed) << page;
  }
  EXPECT_TRUE(check_command_permission("main", kPage, "plugin:window|inner_size").allowed);
  EXPECT_TRUE(check_command_permission("main", kPage, "plugin:app|version").allowed);
}

// Both the window and the page here would fail the check for an ordinary command, so only the
// exemption can let the call through.
TEST(PermissionCheck, ChannelDataIsExempt) {
  EXPECT_TRUE(check_command_permission("other", "https://example.com/", kChannelDataCommand)
                  .allowed);
}

TEST(WindowPattern, Glob) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // A pattern must cover the whole label and case counts: "main" rejects both "mai" and "mainx".
  // "*" also matches an empty run, and in "*a*n" against "main" the first star takes "m" and the
  // second "i".
  const Case cases[] = {{"main", "main", true},   {"main", "Main", false},
                        {"main", "mai", false},   {"main", "mainx", false},
                        {"m*", "main", true},     {"*", "", true},
                        {"m?in", "main", true},   {"*n", "main", true},
                        {"*a*n", "main", true},   {"*x*", "main", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(window_pattern_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
  }
}

TEST(FetchScope, OnlyTheServiceOrigin) {
  // Scope 1 is the one named by the grant for "plugin:http|fetch"; at() throws if that number is
  // missing.
  const auto& scope = permission_authority().scopes.at(1);
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://api.zarim.ai", true},
      {"https://api.zarim.ai/", true},
      {"https://api.zarim.ai/v1/chat?stream=1#x", true},
      {"https://api.zarim.ai?x", true},
      {"https://api.zarim.ai.example.com/", false},
      {"https://api.zarim.ai@example.com/", false},
      {"https://api.zarim.ai:8443/", false},
      {"http://api.zarim.ai/", false},
      {"https://example.com/https://api.zarim.ai", false},
      {"https://zarim.ai/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fetch_url_in_scope(scope, c.url), c.allowed) << c.url;

  // The authority is shared and const, so the deny value goes into a copy. The same origin now
  // stands in both lists, which shows that deny wins over allow.
  CommandScope denying = scope;
  denying.deny.push_back(scope.allow[0]);
  EXPECT_FALSE(fetch_url_in_scope(denying, "https://api.zarim.ai/"));
}

}  // namespace
}  // namespace zarim::config
