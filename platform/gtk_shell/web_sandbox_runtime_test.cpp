#include "platform/gtk_shell/web_sandbox_runtime.h"

#include <gtest/gtest.h>

namespace zarim {
namespace {

// Every runtime folder the web view's sandbox can make before it links
// /var/tmp and /var/run is taken; every other is refused with the reason.
TEST(WebSandboxRuntime, AFolderAtOrBeneathVarTmpOrVarRunOrNotPlainlyAbsoluteIsRefused) {
  struct Case {
    std::string path;
    std::optional<std::string> refusal;  // a part of it
  };
  const Case cases[] = {
      {"/run/user/1000", std::nullopt},
      {"/tmp/zarim-1000/zarim-private-00", std::nullopt},
      {"/home/ann/.cache", std::nullopt},
      {"/var/lib/run", std::nullopt},
      {"/var/tmpfiles", std::nullopt},
      {"/dev/shm/run", std::nullopt},
      {"", "is not an absolute path"},
      {"run", "is not an absolute path"},
      {"/var/tmp", "lies in /var/tmp, which the web view's sandbox replaces with a link to its own /tmp"},
      {"/var/tmp/", "lies in /var/tmp"},
      {"/var/tmp/ann/.cache", "lies in /var/tmp"},
      {"//var//tmp/ann", "lies in /var/tmp"},
      {"/var/run/user/1000", "lies in /var/run, which the web view's sandbox replaces with a link to its own /run"},
      {"/var/tmp/../tmp/run", "has a \".\" or \"..\" in it"},
      {"/home/./ann", "has a \".\" or \"..\" in it"},
  };
  for (const Case& c : cases) {
    const auto refusal = web_sandbox_runtime_refusal({c.path, "the folder"});
    if (!c.refusal) {
      EXPECT_FALSE(refusal.has_value()) << c.path << ": " << refusal.value_or("");
      continue;
    }
    ASSERT_TRUE(refusal.has_value()) << c.path;
    EXPECT_TRUE(refusal->starts_with("the folder ")) << *refusal;
    EXPECT_NE(refusal->find(*c.refusal), std::string::npos) << c.path << ": " << *refusal;
  }
}

// As GLib picks it: the runtime variable, else the cache variable, else the
// home's .cache; an empty variable counts as unset.
TEST(WebSandboxRuntime, TheFolderIsPickedAsGlibPicksItAndNamedWithWhereItCameFrom) {
  using V = std::optional<std::string>;
  struct Case {
    V runtime, cache;
    std::string home, path, named;
  };
  const Case cases[] = {
      {"/run/user/7", "/c", "/home/a", "/run/user/7", "XDG_RUNTIME_DIR (/run/user/7)"},
      {"", "/var/tmp/c", "/home/a", "/var/tmp/c", "XDG_RUNTIME_DIR is not set, and XDG_CACHE_HOME (/var/tmp/c)"},
      {std::nullopt, "", "/var/tmp/h", "/var/tmp/h/.cache", "the home's .cache (/var/tmp/h/.cache)"},
      {std::nullopt, std::nullopt, "/", "/.cache", "the home's .cache (/.cache)"},
  };
  for (const Case& c : cases) {
    const RuntimeFolder folder = glib_runtime_folder(c.runtime, c.cache, c.home);
    EXPECT_EQ(folder.path, c.path);
    EXPECT_NE(folder.named.find(c.named), std::string::npos) << folder.named;
  }
  EXPECT_TRUE(runtime_variable_usable("/run/user/7"));
  for (const V& v : {V(), V(""), V("run"), V("/var/tmp/x"), V("/var/run")}) EXPECT_FALSE(runtime_variable_usable(v));
}

}  // namespace
}  // namespace zarim
