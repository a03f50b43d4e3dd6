/*
 * Runs set-up against throwaway home directories and checks the derived paths, the clean-up of
 * left folders, directory modes, a blocked application data path and the account record fallback.
 * A test that needs its own home declares a TempHome and then a ScopedHome on it, so that HOME is
 * restored before the directory is removed. HOME, the umask and captured standard error belong to
 * the whole process, so these tests must not run at the same time in one process. The private
 * place does not follow HOME, so setup_app_state uses the user's real one even here.
 */
#include "desktop/src/state/setup.h"

#include "desktop/src/browser/browser_session_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/fs/locked_folder.h"
#include "platform/fs/private_place.h"

namespace zarim {
namespace {

// Sets HOME for a scope, or unsets it when given nullptr, and puts the earlier state back. An
// unset HOME is remembered as nullopt, so it is unset again and not left as an empty string.
class ScopedHome {
 public:
  explicit ScopedHome(const char* value) {
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = getenv("HOME")) old_ = old;
    if (value) setenv("HOME", value, 1); else unsetenv("HOME");
  }
  ~ScopedHome() {
    if (old_) setenv("HOME", old_->c_str(), 1); else unsetenv("HOME");
  }
 private:
  std::optional<std::string> old_;
};

class TempHome {
 public:
  TempHome() {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zarim-setup-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempHome() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path app_data() const { return path_ / "Library/Application Support/ai.zarim.code"; }

 private:
  std::filesystem::path path_;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  // Drops the file type bits, so a directory's 040700 compares as 0700, while set-id and sticky
  // bits would still show.
  return st.st_mode & 07777;
}

TEST(Setup, DirectoriesFollowHome) {
  TempHome home;
  ScopedHome scoped(home.path().c_str());
  const std::string h = home.path().string();
  auto r = setup_app_state();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->dirs.app_data_dir, h + "/Library/Application Support/ai.zarim.code");
  EXPECT_EQ(r->state.project_index_root, h + "/Library/Application Support/ai.zarim.code/project-index/v1");
  EXPECT_EQ(r->state.browser_sessions->user_data_dir, h + "/Library/Application Support");
  EXPECT_EQ(r->state.browser_sessions->app_data_dir, r->dirs.app_data_dir);
  ASSERT_TRUE(r->state.browser_sessions->runner_path);
  EXPECT_EQ(r->state.browser_sessions->runner_path->filename(), "zarim-browser-runner");
  const auto& slot = *r->state.receipt_store;
  // std::get throws on any other alternative, so this also shows that set-up seeds the slot
  // without opening the store.
  EXPECT_EQ(std::get<ApiError>(slot.state).code, "operation_receipt_initializing");
  EXPECT_EQ(slot.app_data_dir, r->dirs.app_data_dir);
  auto challenge = r->state.execution_authority->process_challenge;
  ASSERT_TRUE(challenge);
  EXPECT_EQ(challenge->size(), 64u);
  // The private folder is in the user's private place, whatever the home.
  ASSERT_TRUE(r->state.private_folder);
  EXPECT_EQ(r->state.private_folder->parent_path(), private_place_path());
  EXPECT_TRUE(r->state.private_folder->filename().string().starts_with("zarim-private-"));
}

// A start removes, and names, the folders killed starts left: run folders
// in the temporary folder, private folders and run-session folders in the
// private place; never one whose owner still holds it.
TEST(Setup, LeftFoldersGoFromTheTemporaryFolderAndThePrivatePlaceLiveOnesStay) {
  TempHome root;
  namespace fs = std::filesystem;
  const fs::path tmp = root.path() / "tmp", place = root.path() / "place";
  for (const auto& d : {tmp, place}) fs::create_directories(d);
  // Both suffixes are 32 valid hex digits, so in the private place the left and live folders
  // differ in being locked, not in the shape of their names.
  const std::string hex(32, 'a'), live_hex(32, 'b');
  const std::vector<fs::path> left = {tmp / ("zarim-browser-sandbox-" + hex), place / ("zarim-private-" + hex),
                                      place / ("zarim-session-" + hex)};
  // The inner folder makes each one non-empty, so a plain rmdir would not be enough to remove it.
  for (const auto& folder : left) fs::create_directories(folder / "inside");
  // Keeps the descriptors open until the test ends; closing one early would let go of its folder,
  // which would then look like a left one.
  std::vector<UniqueFd> held;
  for (const auto& name : {"zarim-private-", "zarim-session-"}) {
    const std::string path = (place / (name + live_hex)).string();
    // Made under the name with ".new" added; after lock_new_folder, the last check expects it
    // under the final name.
    ASSERT_EQ(::mkdir((path + ".new").c_str(), 0700), 0);
    ASSERT_EQ(lock_new_folder(path, held.emplace_back()), 0);
  }
  ::testing::internal::CaptureStderr();
  auto removed = remove_left_run_folders(tmp.string(), place.string());
  const std::string said = ::testing::internal::GetCapturedStderr();
  // Both lists are sorted, since the order in which a directory is read is not fixed.
  std::sort(removed.begin(), removed.end());
  std::vector<std::string> expected;
  for (const auto& folder : left) expected.push_back(folder.string());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(removed, expected);
  for (const auto& folder : left) {
    EXPECT_FALSE(fs::exists(folder)) << folder;
    EXPECT_NE(said.find(folder.string()), std::string::npos) << said;
  }
  for (const auto& name : {"zarim-private-", "zarim-session-"}) EXPECT_TRUE(fs::exists(place / (name + live_hex)));
}

TEST(Setup, CreatesAMissingAppDataDirectoryPrivately) {
  TempHome home;
  ScopedHome scoped(home.path().c_str());
  mode_t old_mask = umask(0);  // even a permissive umask leaves it private
  auto r = setup_app_state();
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // open umask to later tests.
  umask(old_mask);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->app_data_dir_failure.has_value());
  EXPECT_EQ(mode_of(home.app_data()), 0700u);
  // A parent made on the way down is private too, not only the leaf.
  EXPECT_EQ(mode_of(home.path() / "Library"), 0700u);

  // An existing directory is left as the user set it up.
  chmod(home.app_data().c_str(), 0750);
  // 0750 differs from the 0700 given to new directories, so a second set-up that reset the mode
  // would be noticed.
  ASSERT_TRUE(setup_app_state().ok());
  EXPECT_EQ(mode_of(home.app_data()), 0750u);
}

TEST(Setup, AnUnusableAppDataPathIsRecordedAndSetUpGoesOn) {
  TempHome home;
  ScopedHome scoped(home.path().c_str());
  // Only the parents are made, which leaves the last name free for the link. Its target is a real
  // directory, so the refusal comes from the link itself.
  std::filesystem::create_directories(home.app_data().parent_path());
  std::filesystem::create_directory(home.path() / "elsewhere");
  std::filesystem::create_directory_symlink(home.path() / "elsewhere", home.app_data());
  auto r = setup_app_state();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->app_data_dir_failure.has_value());
  EXPECT_EQ(r->app_data_dir_failure->code, "io_error");
  EXPECT_EQ(r->app_data_dir_failure->details, (Json{{"kind", "NotADirectory"}}));
  // The slot is seeded after the directory step, so this shows that set-up carried on past the
  // failure.
  EXPECT_EQ(std::get<ApiError>(r->state.receipt_store->state).code, "operation_receipt_initializing");
}

TEST(Setup, EmptyHomeFallsBackToAccountRecord) {
  // An empty string sets HOME to nothing instead of unsetting it, which exercises the check of its
  // first character.
  ScopedHome home("");
  auto r = resolve_home_directory();
  ASSERT_TRUE(r.ok());  // root's account record has a home directory
  EXPECT_FALSE(r->empty());
}

}  // namespace
}  // namespace zarim
