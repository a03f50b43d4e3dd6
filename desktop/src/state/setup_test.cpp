#include "desktop/src/state/setup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace zarim {
namespace {

class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    if (const char* old = getenv("HOME")) old_ = old;
    if (value) setenv("HOME", value, 1); else unsetenv("HOME");
  }
  ~ScopedHome() {
    if (old_) setenv("HOME", old_->c_str(), 1); else unsetenv("HOME");
  }
 private:
  std::optional<std::string> old_;
};

TEST(Setup, DirectoriesFollowHome) {
  ScopedHome home("/tmp/zarim-home");
  auto r = setup_app_state();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dirs.app_data_dir, "/tmp/zarim-home/Library/Application Support/ai.zarim.code");
  EXPECT_EQ(r->state.project_index_root, "/tmp/zarim-home/Library/Application Support/ai.zarim.code/project-index/v1");
  EXPECT_EQ(r->state.browser_sessions->user_data_dir, "/tmp/zarim-home/Library/Application Support");
  ASSERT_TRUE(r->state.browser_sessions->runner_path);
  EXPECT_EQ(r->state.browser_sessions->runner_path->filename(), "zarim-browser-runner");
  const auto& slot = *r->state.receipt_store;
  EXPECT_EQ(std::get<ApiError>(slot.state).code, "operation_receipt_initializing");
  EXPECT_EQ(slot.app_data_dir, r->dirs.app_data_dir);
  auto challenge = r->state.execution_authority->process_challenge;
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->size(), 64u);
}

TEST(Setup, EmptyHomeFallsBackToAccountRecord) {
  ScopedHome home("");
  auto r = resolve_home_directory();
  ASSERT_TRUE(r.ok());  // root's account record has a home directory
  EXPECT_FALSE(r->empty());
}

}  // namespace
}  // namespace zarim
