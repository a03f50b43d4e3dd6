#include "desktop/app/web_view_runtime.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "desktop/src/browser/runner_sandbox.h"

namespace zarim {
namespace {

std::optional<std::string> runtime_variable() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

void set_runtime_variable(const std::optional<std::string>& value) {
  if (value) {
    ::setenv("XDG_RUNTIME_DIR", value->c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
}

// A program executed in this one's place (an update's restart) inherits the
// environment: once the start's own folder is gone, XDG_RUNTIME_DIR is as the
// start found it, never naming that folder.
TEST(WebViewRuntime, ItsOwnFolderGoesAndTheVariableIsGivenBack) {
  const std::optional<std::string> before = runtime_variable();
  const std::optional<std::string> cases[] = {std::nullopt, std::string(), std::string("relative/run"),
                                              std::string("/var/tmp/zarim-no-such-runtime")};
  for (const auto& given : cases) {
    SCOPED_TRACE(given ? "XDG_RUNTIME_DIR=\"" + *given + "\"" : "XDG_RUNTIME_DIR unset");
    set_runtime_variable(given);
    WebViewRuntime runtime = prepare_web_view_runtime();
    if (!runtime.folder) {
      set_runtime_variable(before);
      GTEST_SKIP() << "no private folder could be made: " << runtime.refusal.value_or("(no refusal)");
    }
    const std::filesystem::path folder = runtime.folder->path();
    EXPECT_EQ(runtime_variable(), folder.string());
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    release_web_view_runtime(runtime);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_EQ(runtime_variable(), given);
  }
  set_runtime_variable(before);
}

}  // namespace
}  // namespace zarim
