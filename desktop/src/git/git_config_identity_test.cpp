#include "desktop/src/git/git_config_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zarim {
namespace {

namespace fs = std::filesystem;

class GitConfigIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zarim-git-config-identity-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = fs::canonical(pattern);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  // The includes each file names, as the test says; every file read is
  // counted.
  GitIncludesOf includes() {
    return [this](const fs::path& file) -> std::optional<std::vector<std::string>> {
      ++reads_[file.filename().string()];
      auto found = names_.find(file.filename().string());
      if (found == names_.end()) return std::vector<std::string>{};
      return found->second;
    };
  }
  std::vector<std::string> paths(const GitConfigIdentity& identity) {
    std::vector<std::string> out;
    for (const auto& file : identity) {
      out.push_back((file.path.is_absolute() ? file.path.lexically_normal().lexically_relative(dir_) : file.path).string() +
                    (file.by_name() ? " (by name)" : ""));
    }
    return out;
  }
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name) << text; }

  fs::path dir_;
  std::map<std::string, std::vector<std::string>> names_;
  std::map<std::string, int> reads_;
};

TEST_F(GitConfigIdentityTest, EveryIncludedFileOnceAFifoOnlyByItsIdentity) {
  write("config", "c");
  write("a.inc", "a");
  fs::create_directories(dir_ / "sub");
  write("sub/b.inc", "b");
  ASSERT_EQ(::mkfifo((dir_ / "hold").c_str(), 0644), 0);
  // Relative to the including file, absolute, a cycle, a missing file, the
  // home and git's prefix (outside every folder), a FIFO.
  names_["config"] = {"a.inc", (dir_ / "sub/b.inc").string(), "missing.inc", "~/x.inc", "%(prefix)/etc/x"};
  names_["a.inc"] = {"config", "hold"};
  names_["b.inc"] = {"../a.inc", "b.inc"};
  auto identity = identify_git_config({dir_ / "config", dir_ / "config.worktree"}, {dir_}, includes());
  EXPECT_EQ(paths(identity), (std::vector<std::string>{"config", "a.inc", "hold", "sub/b.inc", "missing.inc",
                                                       "~/x.inc (by name)", "%(prefix)/etc/x (by name)",
                                                       "config.worktree"}));
  EXPECT_EQ(reads_, (std::map<std::string, int>{{"config", 1}, {"a.inc", 1}, {"b.inc", 1}}));
  EXPECT_TRUE(git_config_unchanged(identity));

  // Each kind of change is seen: a file written, a missing one made, a file
  // replaced by another of the same content. (A write of the same size shows
  // only in the times, whose granularity a test cannot wait out.)
  const std::vector<std::function<void()>> changes = {
      [&] { write("a.inc", "aa"); },
      [&] { write("missing.inc", ""); },
      [&] {
        write("next", "c");
        fs::rename(dir_ / "next", dir_ / "config");
      },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    auto before = identify_git_config({dir_ / "config", dir_ / "config.worktree"}, {dir_}, includes());
    changes[i]();
    EXPECT_FALSE(git_config_unchanged(before)) << "change " << i;
  }
}

// What this process never looks at: a file outside the folders, one reached
// through a link (to anywhere) and one on another mount; each counts by its
// name, and its includes are not asked for.
TEST_F(GitConfigIdentityTest, OnlyFilesBeneathTheFoldersAreLookedAt) {
  fs::create_directories(dir_ / "ws/.git");
  write("ws/.git/config", "c");
  write("outside.inc", "o");
  fs::create_symlink(dir_ / "ws/.git/config", dir_ / "ws/.git/link.inc");
  fs::create_directory_symlink(dir_ / "ws/.git", dir_ / "ws/linked");
  names_["config"] = {"../../outside.inc", "link.inc", "../linked/config", "/proc/self/status"};
  auto identity = identify_git_config({dir_ / "ws/.git/config"}, {dir_ / "ws"}, includes());
  EXPECT_EQ(paths(identity), (std::vector<std::string>{"ws/.git/config", "outside.inc (by name)",
                                                       "ws/.git/link.inc", "ws/linked/config (by name)",
                                                       "../../proc/self/status (by name)"}));
  // The link itself is looked at, not what it names.
  EXPECT_TRUE(S_ISLNK(identity[2].mode));
  EXPECT_EQ(reads_, (std::map<std::string, int>{{"config", 1}}));
  EXPECT_TRUE(git_config_unchanged(identity));
  write("outside.inc", "changed");
  EXPECT_TRUE(git_config_unchanged(identity));
}

TEST_F(GitConfigIdentityTest, AnUntoldFileCountsByItselfAndTheWalkStopsAtItsBound) {
  write("config", "c");
  auto untold = [](const fs::path&) -> std::optional<std::vector<std::string>> { return std::nullopt; };
  auto identity = identify_git_config({dir_ / "config"}, {dir_}, untold);
  EXPECT_EQ(paths(identity), (std::vector<std::string>{"config"}));
  write("config", "cc");
  EXPECT_FALSE(git_config_unchanged(identity));

  std::vector<std::string> many;
  for (std::size_t i = 0; i <= kGitMaxConfigFiles; ++i) many.push_back("f" + std::to_string(i));
  names_["config"] = many;
  EXPECT_EQ(identify_git_config({dir_ / "config"}, {dir_}, includes()).size(), kGitMaxConfigFiles);
}

TEST_F(GitConfigIdentityTest, AFailureIsRememberedWhileItsFilesAreUnchanged) {
  write("config", "c");
  GitUnreadableConfigs memory;
  EXPECT_FALSE(memory.unreadable("repo"));
  auto identity = identify_git_config({dir_ / "config"}, {dir_}, includes());
  memory.remember("repo", identity);
  EXPECT_TRUE(memory.unreadable("repo"));
  EXPECT_FALSE(memory.unreadable("another"));
  write("config", "cd");
  EXPECT_FALSE(memory.unreadable("repo"));
  // Forgotten once changed, even when the file goes back.
  write("config", "c");
  EXPECT_FALSE(memory.unreadable("repo"));
}

}  // namespace
}  // namespace zarim
