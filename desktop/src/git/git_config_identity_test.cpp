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
    dir_ = pattern;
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
    for (const auto& file : identity) out.push_back(fs::relative(file.path, dir_).string());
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
  // home (never a file of a run), a FIFO.
  names_["config"] = {"a.inc", (dir_ / "sub/b.inc").string(), "missing.inc", "~/x.inc"};
  names_["a.inc"] = {"config", "hold"};
  names_["b.inc"] = {"../a.inc", "b.inc"};
  auto identity = identify_git_config({dir_ / "config", dir_ / "config.worktree"}, includes());
  ASSERT_TRUE(identity.has_value());
  EXPECT_EQ(paths(*identity), (std::vector<std::string>{"config", "a.inc", "hold", "sub/b.inc", "missing.inc",
                                                        "config.worktree"}));
  EXPECT_EQ(reads_, (std::map<std::string, int>{{"config", 1}, {"a.inc", 1}, {"b.inc", 1}}));
  EXPECT_TRUE(git_config_unchanged(*identity));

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
    auto before = identify_git_config({dir_ / "config", dir_ / "config.worktree"}, includes());
    ASSERT_TRUE(before.has_value());
    changes[i]();
    EXPECT_FALSE(git_config_unchanged(*before)) << "change " << i;
  }
}

TEST_F(GitConfigIdentityTest, AnUntoldOrUnboundedSetIsNone) {
  write("config", "c");
  names_["config"] = {"%(prefix)/etc/x"};
  EXPECT_FALSE(identify_git_config({dir_ / "config"}, includes()).has_value());

  auto untold = [](const fs::path&) -> std::optional<std::vector<std::string>> { return std::nullopt; };
  EXPECT_FALSE(identify_git_config({dir_ / "config"}, untold).has_value());

  std::vector<std::string> many;
  for (std::size_t i = 0; i < kGitMaxConfigFiles; ++i) many.push_back("f" + std::to_string(i));
  names_["config"] = many;
  EXPECT_FALSE(identify_git_config({dir_ / "config"}, includes()).has_value());
}

TEST_F(GitConfigIdentityTest, AFailureIsRememberedWhileItsFilesAreUnchanged) {
  write("config", "c");
  GitUnreadableConfigs memory;
  EXPECT_FALSE(memory.unreadable("repo"));
  auto identity = identify_git_config({dir_ / "config"}, includes());
  ASSERT_TRUE(identity.has_value());
  memory.remember("repo", *identity);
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
