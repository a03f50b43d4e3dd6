// The update commands in process, with a restarter that only records: the
// pending flag lets one restart through after one install.

#include <gtest/gtest.h>

#include "desktop/src/api/testing/invoke.h"

#include <future>

#include "desktop/src/api/command_table.h"
#include "desktop/src/api/runtime.h"
#include "desktop/src/updates/testing/release_bench.h"
#include "desktop/src/updates/updater.h"

namespace zarim {
namespace {

// Commands are dispatched here through a table holding just the rows that append_update_commands
// adds, so no other command can be reached by name.
class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands()
      : table_([] {
          std::vector<CommandRow> rows;
          append_update_commands(rows);
          return rows;
        }()) {
    app_.state = make_empty_app_state();
    app_.platform = std::make_shared<PlatformServices>();
    // The restarter writes into the fixture's restarts_. That member is declared before app_, so
    // it is destroyed after app_ lets go of the service.
    app_.platform->updater = std::make_shared<UpdaterService>(
        bench_.settings(), [this](const std::filesystem::path& exe) { restarts_.push_back(exe); });
    app_.runtime = std::make_shared<AsyncRuntime>();
  }

  CallAnswer invoke(const std::string& name, Json args = nullptr) {
    return testing::invoke_command(table_, app_, name, std::move(args));
  }

  // A restart that has asked for the process's end is never answered, not
  // even when its resolver goes.
  bool restart_left_unanswered() {
    // The inner scope destroys the call and its resolver before the flag is read, so an answer
    // given only as the resolver goes away is counted too.
    bool answered = false;
    {
      Call call;
      call.name = "restart_after_app_update";
      call.app = app_;
      call.resolver = Resolver([&answered](CallAnswer) { answered = true; });
      EXPECT_TRUE(dispatch_invoke(table_, call));
    }
    return !answered;
  }

  testing::ReleaseBench bench_;
  std::vector<std::filesystem::path> restarts_;
  CommandTable table_;
  AppHandle app_;
};

TEST_F(UpdateCommands, OneInstallAllowsOneRestart) {
  const std::string not_ready = R"({"code":"update_restart_not_ready","message":"No signed update is ready for restart."})";
  EXPECT_EQ(invoke("restart_after_app_update").json, not_ready);
  EXPECT_TRUE(restarts_.empty());

  bench_.publish({.version = "0.2.32"});
  auto installed = invoke("install_app_update", {{"request", {{"expectedVersion", "0.2.32"}}}});
  ASSERT_TRUE(installed.ok) << installed.json;

  EXPECT_TRUE(restart_left_unanswered());
  ASSERT_EQ(restarts_.size(), 1u);
  EXPECT_EQ(restarts_[0], bench_.program_dir / "zarim-code");
  // The first restart exchanged the pending flag for false, so a second one is refused before the
  // restarter is reached. Another install would be needed to set the flag again.
  EXPECT_EQ(invoke("restart_after_app_update").json, not_ready);
  EXPECT_EQ(restarts_.size(), 1u);
}

TEST_F(UpdateCommands, WithoutAnUpdaterTheConfigurationIsInvalid) {
  // A null service is answered before any updater is built. The install still needs a well-formed
  // version, because the version is validated before the worker looks at the service; a bad one
  // would give update_version_invalid instead.
  app_.platform->updater.reset();
  const std::string invalid =
      R"({"code":"update_configuration_invalid","message":"The signed updater configuration is invalid."})";
  EXPECT_EQ(invoke("check_app_update").json, invalid);
  EXPECT_EQ(invoke("install_app_update", {{"request", {{"expectedVersion", "0.2.32"}}}}).json, invalid);
}

}  // namespace
}  // namespace zarim
